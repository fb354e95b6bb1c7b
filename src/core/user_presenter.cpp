/*
 * Rewrites raw task output for display. Failures become one fixed message from TECHNICAL_ERRORS or
 * the generic one. Answers lose fenced code blocks and tool noise lines, have their blank runs
 * shortened, and are cut to a code-point limit with a fixed tail. task_title builds a short
 * one-line title from a prompt.
 */
#include "core/user_presenter.h"

#include "core/regex.h"
#include "core/text.h"

namespace qm {

std::string friendly_error(std::string_view value) {
    // Markers are matched on the lower-cased text in table order. "timed out" is checked before
    // "connection", so "Connection timed out" gets the time-out message.
    const std::string lowered = text::to_lower_ascii(value);
    for (const auto& [marker, message] : TECHNICAL_ERRORS) {
        if (text::contains(lowered, marker)) {
            return std::string(message);
        }
    }
    return std::string(GENERIC_FAILURE_MESSAGE);
}

namespace {

// Each block runs from three backquotes to the nearest following three; an opening without a
// closing stays as written. A plain scan, linear however long the answer is.
std::string replace_fenced_blocks(const std::string& text) {
    static constexpr std::string_view FENCE = "```";
    std::string out;
    std::size_t position = 0;
    for (;;) {
        const std::size_t open = text.find(FENCE, position);
        const std::size_t close =
            open == std::string::npos ? std::string::npos : text.find(FENCE, open + FENCE.size());
        // If there is no opening fence, or an opening has no closing one, the rest of the text is
        // copied unchanged and the scan ends.
        if (close == std::string::npos) {
            out.append(text, position, std::string::npos);
            return out;
        }
        out.append(text, position, open - position);
        out.append(CODE_BLOCK_REPLACEMENT);
        // Scanning resumes after the closing fence, so fences pair in order: four fences make two
        // blocks.
        position = close + FENCE.size();
    }
}

}  // namespace

std::string clean_result_text(std::string_view value) {
    // Blank lines before a noise line go with it; the line break ending it stays.
    static const Regex tool_noise(R"((*LF)^\s*(?:error|usage|tip):.*$)",
                                  Regex::Multiline | Regex::Caseless);
    static const Regex many_line_feeds("\n{3,}");

    // Blocks are replaced before noise removal, so an "error:" line inside a block goes with the
    // block rather than being matched on its own.
    std::string result = replace_fenced_blocks(text::trim(value));
    result = tool_noise.replace(result, "");
    // Three or more line feeds become two, which also closes gaps left by removed noise lines. The
    // final trim drops blank edges.
    return text::trim(many_line_feeds.replace(result, "\n\n"));
}

std::string friendly_result(std::string_view value, bool failed, std::size_t limit) {
    if (failed) {
        return friendly_error(text::trim(value));
    }
    std::string result = clean_result_text(value);
    if (result.empty()) {
        return std::string(EMPTY_RESULT_MESSAGE);
    }
    // Length and cut are counted in code points, so no character is split. With the default limit,
    // a 1300-code-point answer keeps its first 1200, has trailing whitespace trimmed, and gets the
    // tail appended.
    if (text::code_point_count(result) > limit) {
        result = text::trim_right(text::first_code_points(result, limit));
        result.append(CUT_RESULT_TAIL);
    }
    return result;
}

std::string task_title(std::string_view prompt, std::size_t limit) {
    // Every whitespace run, line breaks included, becomes one space before the phrase
    // substitutions.
    std::string title = text::join(text::split_whitespace(prompt), " ");
    title = text::replace_all(title, "Read ", "查看 ");
    title = text::replace_all(title, "Do not modify any files.", "");
    title = text::replace_all(title, "Reply exactly:", "确认结果：");
    std::string shortened = text::trim_right(text::first_code_points(title, limit));
    // The ellipsis depends on the full title's length, so a title of exactly `limit` code points
    // gets none.
    if (text::code_point_count(title) > limit) {
        shortened += "...";
    }
    return shortened.empty() ? std::string(EMPTY_TITLE) : shortened;
}

}  // namespace qm

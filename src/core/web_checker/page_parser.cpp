// The page parser: a tokenizer pass over the decoded page (start tags, end tags, text), in
// linear time whatever the nesting. Only tokens are needed, not a tree: a tree builder spends
// time on every open element, which a page of nested tags turns quadratic.

#include <gumbo.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "core/web_checker.h"

namespace qm {

namespace {

// The five HTML whitespace characters; a vertical tab is not one of them, so it ends neither a tag
// name nor an attribute.
bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// ASCII only; a "<" counts as a tag only when a letter follows it, so "<1" or "<é" stays text.
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Character references resolved by the HTML parser's own rules (gumbo), in an attribute
// value or in text.
std::string unescape(std::string_view raw, bool attribute) {
    // With no "&" there is no reference to resolve, so gumbo is skipped entirely.
    if (raw.find('&') == std::string_view::npos) {
        return std::string(raw);
    }
    std::string source;
    if (attribute) {
        // The raw value becomes the quoted attribute of a throwaway element; escaping '"' keeps a
        // quote in the value from closing the attribute early, e.g. a"b becomes <a x="a&quot;b">.
        source = "<a x=\"" + text::replace_all(raw, "\"", "&quot;") + "\">";
    } else {
        // Title content has its references resolved but its tags kept as text; escaping '<' keeps
        // a "</title" inside the raw text from ending the element early.
        source = "<title>" + text::replace_all(raw, "<", "&lt;") + "</title>";
    }
    GumboOutput* output =
        gumbo_parse_with_options(&kGumboDefaultOptions, source.data(), source.size());
    std::string value;
    // document > html > head|body > element
    const GumboNode* html = output->root;
    const GumboVector& sections = html->v.element.children;
    for (unsigned i = 0; i < sections.length && value.empty(); ++i) {
        const auto* section = static_cast<const GumboNode*>(sections.data[i]);
        const GumboVector& elements = section->v.element.children;
        for (unsigned k = 0; k < elements.length; ++k) {
            const auto* node = static_cast<const GumboNode*>(elements.data[k]);
            if (node->type != GUMBO_NODE_ELEMENT) {
                continue;
            }
            if (attribute) {
                const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, "x");
                value = a ? a->value : "";
            } else if (node->v.element.children.length > 0) {
                const auto* t = static_cast<const GumboNode*>(node->v.element.children.data[0]);
                value = t->v.text.text;
            }
            break;
        }
    }
    // The node strings belong to the output, so value is copied out before it is freed.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return value;
}

// Holds views into the page text, so a Tag must not outlive it; values are unescaped only when
// value() is called.
struct Tag {
    std::string name;  // lower case
    // lower-case name → raw value; a repeated attribute keeps its last value
    std::unordered_map<std::string, std::string_view> attributes;

    // Null when absent, which lets a caller tell a missing attribute from an empty one without
    // unescaping.
    const std::string_view* find(const std::string& key) const {
        const auto found = attributes.find(key);
        return found == attributes.end() ? nullptr : &found->second;
    }
    // A missing attribute and an empty one both give an empty string.
    std::string value(const std::string& key) const {
        const std::string_view* raw = find(key);
        return raw ? unescape(*raw, true) : std::string();
    }
};

class PageParser {
  public:
    explicit PageParser(std::string_view html) : s_(html) {}

    // text_start marks where the pending text run began; each markup flushes the text before it,
    // then i_ is moved past the markup and a new run starts there.
    WebCheckResult run() {
        std::size_t text_start = 0;
        while (i_ < s_.size()) {
            if (s_[i_] != '<') {
                ++i_;
                continue;
            }
            if (!is_markup()) {
                // For example, in "a < b" the "<" stays inside the current text run.
                ++i_;  // a lone "<" is text
                continue;
            }
            // The text before the markup belongs to the state before it.
            text(s_.substr(text_start, i_ - text_start));
            markup();
            text_start = i_;
        }
        // Flushes whatever text follows the last markup, possibly empty.
        text(s_.substr(text_start));
        return finish();
    }

  private:
    // Whether the "<" at i_ opens a comment, a declaration, an end tag or a start tag.
    bool is_markup() const {
        // For example, "<!x", "<?x", "<p" and "</p" are markup, while "</", "</1" and a trailing
        // "<" are not.
        const std::string_view rest = s_.substr(i_);
        return rest.size() >= 2 &&
               (rest[1] == '!' || rest[1] == '?' || is_ascii_letter(rest[1]) ||
                (rest[1] == '/' && rest.size() >= 3 && is_ascii_letter(rest[2])));
    }

    void markup() {
        const std::string_view rest = s_.substr(i_);
        // The close is searched from after "<!--", so in "<!-->" the opening dashes cannot close
        // it; an unclosed comment swallows the rest of the page.
        if (rest.substr(0, 4) == "<!--") {
            const std::size_t end = s_.find("-->", i_ + 4);
            i_ = end == std::string_view::npos ? s_.size() : end + 3;
            return;
        }
        // Doctype and processing instructions run to the next ">", or to the page end when there
        // is none.
        if (rest.size() >= 2 && (rest[1] == '!' || rest[1] == '?')) {
            const std::size_t end = s_.find('>', i_ + 2);
            i_ = end == std::string_view::npos ? s_.size() : end + 1;
            return;
        }
        // End tags carry nothing the checks need; only the end of title changes state.
        if (rest.size() >= 3 && rest[1] == '/' && is_ascii_letter(rest[2])) {
            std::size_t k = i_ + 2;
            while (k < s_.size() && !is_html_space(s_[k]) && s_[k] != '/' && s_[k] != '>') {
                ++k;
            }
            const std::string name = text::to_lower_ascii(s_.substr(i_ + 2, k - i_ - 2));
            const std::size_t end = s_.find('>', k);
            i_ = end == std::string_view::npos ? s_.size() : end + 1;
            if (name == "title") {
                inside_title_ = false;
            }
            return;
        }
        start_tag();
    }

    void start_tag() {
        // A ">" inside a quoted attribute value does not end the tag, because the value scan moves
        // past the closing quote.
        Tag tag;
        std::size_t k = i_ + 1;
        const std::size_t name_start = k;
        while (k < s_.size() && !is_html_space(s_[k]) && s_[k] != '/' && s_[k] != '>') {
            ++k;
        }
        tag.name = text::to_lower_ascii(s_.substr(name_start, k - name_start));
        // Spaces and stray slashes between attributes are skipped, so "<img/alt=x>" still yields
        // alt.
        while (k < s_.size() && s_[k] != '>') {
            if (is_html_space(s_[k]) || s_[k] == '/') {
                ++k;
                continue;
            }
            const std::size_t attr_start = k;
            // The first character is taken unconditionally, so "<a =x>" gives an attribute named
            // "=x" with no value.
            ++k;  // a name may begin with "="
            while (k < s_.size() && !is_html_space(s_[k]) && s_[k] != '/' && s_[k] != '>' &&
                   s_[k] != '=') {
                ++k;
            }
            const std::string name = text::to_lower_ascii(s_.substr(attr_start, k - attr_start));
            std::size_t j = k;
            while (j < s_.size() && is_html_space(s_[j])) {
                ++j;
            }
            std::string_view value;
            // Without "=", the value is an empty view, the same as alt="".
            if (j < s_.size() && s_[j] == '=') {
                ++j;
                while (j < s_.size() && is_html_space(s_[j])) {
                    ++j;
                }
                if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
                    // An unclosed quote makes the value run to the page end, and the scan stops
                    // there.
                    const std::size_t close = s_.find(s_[j], j + 1);
                    const std::size_t end = close == std::string_view::npos ? s_.size() : close;
                    value = s_.substr(j + 1, end - j - 1);
                    j = end == s_.size() ? end : end + 1;
                } else {
                    // An unquoted value ends at whitespace or ">" only, so href=/a/b keeps its
                    // slashes.
                    const std::size_t value_start = j;
                    while (j < s_.size() && !is_html_space(s_[j]) && s_[j] != '>') {
                        ++j;
                    }
                    value = s_.substr(value_start, j - value_start);
                }
                k = j;
            }
            tag.attributes[name] = value;
        }
        // Past the ">", or at the page end when the tag never closes.
        i_ = k < s_.size() ? k + 1 : s_.size();
        handle(tag);
        // Script and style hold raw text up to their end tag.
        if (tag.name == "script" || tag.name == "style") {
            // The end tag is matched case-insensitively, and i_ is left on it so the next markup()
            // call reads it as an end tag; the contents never reach text(), and without an end tag
            // the rest of the page is skipped.
            const std::string close = "</" + tag.name;
            std::size_t k2 = i_;
            for (;;) {
                k2 = s_.find("</", k2);
                if (k2 == std::string_view::npos) {
                    i_ = s_.size();
                    return;
                }
                if (text::to_lower_ascii(s_.substr(k2, close.size())) == close) {
                    i_ = k2;
                    return;
                }
                // Moving past this "</" makes each search start further on, keeping the scan
                // linear.
                k2 += 2;
            }
        }
    }

    void handle(const Tag& tag) {
        if (tag.name == "html") {
            // A later html tag overwrites the language, even with an empty value.
            language_ = tag.value("lang");
        } else if (tag.name == "title") {
            // Title text is collected only when later markup flushes it, while this flag is still
            // set.
            inside_title_ = true;
        } else if (tag.name == "meta") {
            const std::string name = text::to_lower_ascii(tag.value("name"));
            // Only a non-empty description stops later ones, because an empty or blank content
            // leaves description_ empty.
            if (name == "description" && description_.empty()) {
                description_ = text::trim(tag.value("content"));
            } else if (name == "viewport" &&
                       text::contains(text::to_lower_ascii(tag.value("content")),
                                      "width=device-width")) {
                result_.has_mobile_viewport = true;
            }
        } else if (tag.name == "form") {
            ++result_.form_count;
        } else if (tag.name == "a") {
            // A raw value that is not empty never resolves to an empty one.
            const std::string_view* href = tag.find("href");
            if (href != nullptr && !href->empty()) {
                ++result_.link_count;
            }
        } else if (tag.name == "img") {
            ++result_.image_count;
            // A missing, empty or blank alt all count as missing.
            if (text::trim(tag.value("alt")).empty()) {
                ++result_.images_missing_alt;
            }
        }
    }

    void text(std::string_view raw) {
        if (inside_title_ && !raw.empty()) {
            // Each run is trimmed separately, so "<title> A <b>B</b></title>" gives the pieces "A"
            // and "B".
            title_pieces_.push_back(text::trim(unescape(raw, false)));
        }
    }

    WebCheckResult finish() {
        // Dropping empty pieces keeps the join from doubling spaces; the pieces "A", "" and "B"
        // give "A B".
        std::vector<std::string> non_empty;
        for (std::string& piece : title_pieces_) {
            if (!piece.empty()) {
                non_empty.push_back(std::move(piece));
            }
        }
        // Trimmed before cutting to MAX_TITLE_LENGTH code points, so the limit counts no edge
        // spaces and never splits a character.
        const std::string title =
            text::first_code_points(text::trim(text::join(non_empty, " ")), MAX_TITLE_LENGTH);
        const std::string description =
            text::first_code_points(description_, MAX_DESCRIPTION_LENGTH);
        std::vector<std::string> issues;
        if (title.empty()) {
            issues.emplace_back("没有页面标题");
        }
        if (description.empty()) {
            issues.emplace_back("没有页面简介");
        }
        if (!result_.has_mobile_viewport) {
            issues.emplace_back("没有手机适配声明");
        }
        if (result_.images_missing_alt > 0) {
            issues.push_back("有 " + std::to_string(result_.images_missing_alt) +
                             " 张图片缺少文字说明");
        }
        // Placeholders are filled in only after the issues are built, so a missing title is
        // reported and also shown as "not set".
        result_.title = title.empty() ? "未设置标题" : title;
        result_.description = description.empty() ? "未设置页面简介" : description;
        result_.language = language_.empty() ? "未标明" : language_;
        result_.summary = issues.empty() ? "页面基础检查通过" : text::join(issues, "；");
        return result_;
    }

    // A view over the caller's page, which must outlive the parser; i_ is the scan position, which
    // only moves forward.
    std::string_view s_;
    std::size_t i_ = 0;
    WebCheckResult result_;
    std::vector<std::string> title_pieces_;
    std::string description_;
    std::string language_;
    // Stays set until "</title"; with an unclosed title, all later text goes into it.
    bool inside_title_ = false;
};

}  // namespace

// Each call uses a fresh parser, so no state carries over between pages.
WebCheckResult parse_page(std::string_view html) {
    return PageParser(html).run();
}

}  // namespace qm

#pragma once

// Surgical edits of a TOML document's text: only the statements an edit is about change; every
// other byte (comments, blank lines, order, quoting, line ends) stays as it was.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The text is not a valid TOML document.
class TomlSyntaxError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TomlEditor {
  public:
    using Members = std::vector<std::pair<std::string, std::string>>;

    // Throws TomlSyntaxError unless `text` is a valid TOML document.
    explicit TomlEditor(std::string text);

    // Sets top-level `key` to a string. A plain `key = value` line keeps its place, key text
    // and comment, and only its value changes; otherwise any other definition of the key goes
    // and a new line joins the top-level keys ahead of the first table.
    void set_root_string(const std::string& key, const std::string& value);

    // Replaces table `parent.name` whole with string members in this order (keys of the old
    // table are dropped). `parent` becomes a table when it is something else. The new table
    // takes the old [parent.name] header's place, or goes to the end of the document; a parent
    // written as an inline table gets the member inside it instead.
    void replace_table(const std::string& parent, const std::string& name, const Members& members);

    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::string eol_;
};

// `value` as a TOML basic string, quotes included.
std::string toml_quote(const std::string& value);

}  // namespace qm

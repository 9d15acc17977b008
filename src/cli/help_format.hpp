// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// --help as a terminal shows it: every line within 80 columns, descriptions wrapped under
// their own column, option values named by what they are (N, CALL) rather than by the checks
// behind them.

#include <CLI/CLI.hpp>
#include <sstream>
#include <string>

namespace novarik::cli {

inline constexpr std::size_t kHelpWidth = 80;

// text wrapped at blanks to `width` columns, its first line starting at `firstColumn`.
// Continuation lines start with `indent` blanks, or under a line's second column when it has
// one ("  NAME.txt  the report ..."). Lines of the text stay lines, blanks inside them stay;
// an over-long word stands alone.
inline std::string WrapText(const std::string& text, std::size_t width, std::size_t indent,
                            std::size_t firstColumn = 0) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool firstLine = true;
    while (std::getline(lines, line)) {
        if (!firstLine) out += '\n';
        std::size_t column = firstLine ? firstColumn : 0;
        firstLine = false;
        std::size_t hang = indent;
        const std::size_t lead = line.find_first_not_of(' ');
        if (lead != std::string::npos && lead > 0) {
            const std::size_t gap = line.find("  ", lead);
            hang = gap == std::string::npos ? lead + indent : line.find_first_not_of(' ', gap);
        }
        std::size_t at = 0;
        bool lineStart = true;
        while (at < line.size()) {
            // The next word with the blanks before it.
            std::size_t wordStart = line.find_first_not_of(' ', at);
            if (wordStart == std::string::npos) break;
            const std::size_t wordEnd = std::min(line.find(' ', wordStart), line.size());
            const std::string blanks = line.substr(at, wordStart - at);
            const std::string word = line.substr(wordStart, wordEnd - wordStart);
            if (!lineStart && column + blanks.size() + word.size() > width) {
                out += '\n' + std::string(hang, ' ');
                column = hang;
            } else {
                out += blanks;
                column += blanks.size();
            }
            out += word;
            column += word.size();
            lineStart = false;
            at = wordEnd;
        }
    }
    return out;
}

class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter() { column_width(30); }

    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_type_size() == 0) return {};
        // "N:UINT in [1 - 256]" is the check's wording: the value's name is enough here.
        std::string type = opt->get_type_name();
        type = type.substr(0, type.find(':'));
        std::string out = type.empty() ? "" : " " + type;
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
        return out;
    }

    std::string make_option(const CLI::Option* opt, bool positional) const override {
        return Row(make_option_name(opt, positional) + make_option_opts(opt),
                   make_option_desc(opt));
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        return Row(sub->get_display_name(), sub->get_description());
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string d = app->get_description();
        return d.empty() ? "" : WrapText(d, kHelpWidth, 0) + "\n";
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::string f = app->get_footer();
        return f.empty() ? "" : WrapText(f, kHelpWidth, 4) + "\n";
    }

  private:
    // "  NAME                        description wrapped under its column".
    std::string Row(const std::string& name, const std::string& description) const {
        const std::size_t column = get_column_width();
        std::string out = "  " + name;
        if (description.empty()) return out + "\n";
        if (out.size() + 1 > column) {
            out += '\n';
            out += std::string(column, ' ');
        } else {
            out += std::string(column - out.size(), ' ');
        }
        return out + WrapText(description, kHelpWidth, column, column) + "\n";
    }
};

}  // namespace novarik::cli

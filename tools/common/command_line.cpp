#include "command_line.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "views/text_wrap.h"

namespace {

// The help within kHelpWidth columns: each option's description carried on under its column.
constexpr size_t kHelpWidth = 100;

class WrappingFormatter : public CLI::Formatter {
public:
    std::string make_option(const CLI::Option* option, bool positional) const override {
        std::string name = "  " + make_option_name(option, positional) + make_option_opts(option);
        std::string description = make_option_desc(option);
        size_t column = get_column_width();
        std::string out;
        if (name.size() + 1 >= column) {
            out = name + "\n";
            name.clear();
        }
        if (description.empty()) return out + name + "\n";
        name.resize(column, ' ');
        return out + wrapText(name + description, kHelpWidth, column) + "\n";
    }
};

bool isNumberText(const std::string& text) {
    size_t i = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return i < text.size() && text.find_first_not_of("0123456789", i) == std::string::npos;
}

}  // namespace

CLI::Validator numberText() {
    return CLI::Validator(
        [](std::string& text) { return isNumberText(text) ? std::string() : "\"" + text + "\" is not a number"; },
        "", "number");
}

#ifndef VLMIDE_VERSION
#error "VLMIDE_VERSION comes from the project's version in CMakeLists.txt"
#endif

const char kToolVersion[] = VLMIDE_VERSION;

void describeTool(CLI::App& app, const char* tool, const std::string& exitStatuses) {
    app.set_version_flag("--version", std::string(tool) + " " + kToolVersion);
    app.footer("Exit status:\n" + exitStatuses);
    app.formatter(std::make_shared<WrappingFormatter>());
}

int parseCommandLine(CLI::App& app, int argc, char** argv, const char* tool) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\nRun with --help for the options.\n", tool, e.what());
        return kExitRefused;
    }
    return -1;
}

CLI::Option* addDwordOption(CLI::App& app, const std::string& name, uint32_t& value, const std::string& help,
                            uint32_t max) {
    // Read as a signed 64-bit number first: an unsigned read would take "-5" as 2^64 - 5.
    auto* target = &value;
    return app
        .add_option_function<long long>(
            name, [target](const long long& n) { *target = static_cast<uint32_t>(n); }, help)
        ->check(numberText())
        ->check(CLI::Range(0LL, static_cast<long long>(max)));
}

std::string countOf(unsigned long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

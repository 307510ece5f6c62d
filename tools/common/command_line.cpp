#include "command_line.h"

#include <cstdio>
#include <iostream>
#include <memory>

#ifndef VLMIDE_VERSION
#error "VLMIDE_VERSION comes from the project's version in CMakeLists.txt"
#endif

const char kToolVersion[] = VLMIDE_VERSION;

void describeTool(CLI::App& app, const char* tool, const std::string& exitStatuses) {
    app.set_version_flag("--version", std::string(tool) + " " + kToolVersion);
    app.footer("Exit status:\n" + exitStatuses);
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
        ->check(CLI::Range(0LL, static_cast<long long>(max)));
}

// The tools' command lines: one way to parse them, so that every refusal (the argument library's own included)
// ends with status 2 and one line that starts with the tool's name, as docs/tools.md promises; --help and
// --version end with 0.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

// The version the tools report, the product's own (the published SoftwareRevisions).
extern const char kToolVersion[];

constexpr int kExitRefused = 2;

// Adds --version ("vlmide-sim 1.11.0") and the exit statuses as the help's last lines.
void describeTool(CLI::App& app, const char* tool, const std::string& exitStatuses);
// -1 when the tool goes on; else the status it ends with, after saying why (or printing the help or version).
int parseCommandLine(CLI::App& app, int argc, char** argv, const char* tool);
// A 32-bit unsigned option from 0 to max that refuses what does not fit ("-5", "5000000000") instead of wrapping
// or cutting it.
// Refuses what is no decimal number ("abc", "5s") with '"abc" is not a number', before a range says it is out of it.
CLI::Validator numberText();
CLI::Option* addDwordOption(CLI::App& app, const std::string& name, uint32_t& value, const std::string& help,
                            uint32_t max = 0xFFFFFFFFu);

// "1 request", "2 requests": a count with its noun in the number it takes.
std::string countOf(unsigned long long n, const char* one, const char* many);

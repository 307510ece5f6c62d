#include "views/text_wrap.h"

std::string wrapText(const std::string& text, size_t width, size_t indent) {
    std::string out;
    std::string line;
    size_t lineStart = 0;  // where the line's first word may begin: after its indent
    size_t i = 0;
    while (i < text.size()) {
        // The spaces before a word stay as they are written (a column's padding) unless the line breaks there.
        size_t wordStart = text.find_first_not_of(' ', i);
        if (wordStart == std::string::npos) break;
        size_t wordEnd = text.find(' ', wordStart);
        if (wordEnd == std::string::npos) wordEnd = text.size();
        std::string spaces = text.substr(i, wordStart - i);
        std::string word = text.substr(wordStart, wordEnd - wordStart);
        i = wordEnd;
        bool lineHasWord = line.size() > lineStart;
        if (lineHasWord && line.size() + spaces.size() + word.size() > width) {
            out += line + "\n";
            line = std::string(indent, ' ');
            lineStart = line.size();
            line += word;
            continue;
        }
        if (!lineHasWord && line.empty()) lineStart = spaces.size();
        line += spaces + word;
    }
    return out + line;
}

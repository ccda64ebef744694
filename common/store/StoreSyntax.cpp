// iniparser_load reads the file with fgets into a 1,024-byte line buffer,
// joins lines that end in a backslash, strips blanks and classifies each line
// with a fixed set of sscanf patterns; a line that fits none is a syntax error
// and a line longer than the buffer fails the load. The same reading runs
// here, over the same kind of stream, with the same patterns.
#include "StoreSyntax.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace corvex::store {
namespace {

constexpr int kLineSize = 1024;  // iniparser's ASCIILINESZ

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// iniparser's strstrip: blanks off both ends.
std::string Stripped(const char *line)
{
    const char *begin = line;
    while (*begin != '\0' && Blank(*begin))
        ++begin;
    const char *end = begin + std::strlen(begin);
    while (end > begin && Blank(end[-1]))
        --end;
    return std::string(begin, static_cast<std::size_t>(end - begin));
}

// iniparser_line's classification, reduced to "error or not".
bool LineLoads(const char *input)
{
    const std::string line = Stripped(input);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return true;
    if (line[0] == '[' && line.back() == ']')
        return true;
    // Lines never exceed the buffer, so the widths never cut.
    char key[kLineSize + 1];
    char value[kLineSize + 1];
    const char *l = line.c_str();
    return std::sscanf(l, "%1024[^=] = \"%1024[^\"]\"", key, value) == 2 ||
           std::sscanf(l, "%1024[^=] = '%1024[^\']'", key, value) == 2 ||
           std::sscanf(l, "%1024[^=] = %1024[^;#]", key, value) == 2 ||
           std::sscanf(l, "%1024[^=] = %1024[;#]", key, value) == 2 ||
           std::sscanf(l, "%1024[^=] %1024[=]", key, value) == 2;
}

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

bool LoadsCleanly(const std::string &text, std::string &why)
{
    if (text.empty())
        return true;
    std::unique_ptr<FILE, FileClose> in(
        ::fmemopen(const_cast<char *>(text.data()), text.size(), "r"));
    if (!in) {
        why = "out of memory";
        return false;
    }
    char line[kLineSize + 1] = {};
    int last = 0;
    int number = 0;
    while (std::fgets(line + last, kLineSize - last, in.get()) != nullptr) {
        ++number;
        int len = static_cast<int>(std::strlen(line)) - 1;
        if (len <= 0)
            continue;
        if (line[len] != '\n' && std::feof(in.get()) == 0) {
            why = "line " + std::to_string(number) + " is longer than " +
                  std::to_string(kLineSize - 2) + " characters";
            return false;
        }
        while (len >= 0 && (line[len] == '\n' || Blank(line[len]))) {
            line[len] = '\0';
            --len;
        }
        if (len < 0)
            len = 0;
        if (line[len] == '\\') {
            last = len;  // the next line continues this one
            continue;
        }
        last = 0;
        if (!LineLoads(line)) {
            why = "syntax error in line " + std::to_string(number);
            return false;
        }
        std::memset(line, 0, kLineSize);
    }
    return true;
}

}  // namespace corvex::store

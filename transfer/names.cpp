// Safe DOS names for received files.
#include "names.h"

#include <ctype.h>
#include <string.h>

namespace transfer {

namespace {

bool allowedInName(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// Copies at most `limit` characters of [from, to) made safe into out; returns the count.
uint16_t copySafe(const char* from, const char* to, uint16_t limit, char* out)
{
    uint16_t n = 0;
    for (const char* p = from; p < to && n < limit; ++p) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        out[n++] = allowedInName(c) ? c : '_';
    }
    return n;
}

bool isDeviceName(const char* base)
{
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (const char* device : devices)
        if (strcmp(base, device) == 0)
            return true;
    bool numbered = (strncmp(base, "COM", 3) == 0 || strncmp(base, "LPT", 3) == 0);
    return numbered && base[3] >= '0' && base[3] <= '9' && base[4] == '\0';
}

void splitName(const char* name, char* base, char* extension)
{
    const char* dot = strchr(name, '.');
    uint16_t baseLength = static_cast<uint16_t>(dot ? dot - name : strlen(name));
    memcpy(base, name, baseLength);
    base[baseLength] = '\0';
    strcpy(extension, dot ? dot + 1 : "");
}

void joinName(const char* base, const char* extension, char* out)
{
    strcpy(out, base);
    if (extension[0] != '\0') {
        strcat(out, ".");
        strcat(out, extension);
    }
}

}  // namespace

const char* baseName(const char* path)
{
    const char* last = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            last = p + 1;
    return last;
}

void safeDosName(const char* offered, char* out)
{
    const char* name = baseName(offered);
    while (*name == '.' || *name == ' ')
        ++name;
    const char* end = name + strlen(name);
    while (end > name && (end[-1] == '.' || end[-1] == ' '))
        --end;
    const char* dot = nullptr;
    for (const char* p = name; p < end; ++p)
        if (*p == '.')
            dot = p;
    char base[9], extension[4];
    base[copySafe(name, dot ? dot : end, 8, base)] = '\0';
    extension[dot ? copySafe(dot + 1, end, 3, extension) : 0] = '\0';
    if (base[0] == '\0')
        strcpy(base, "FILE");
    uint16_t extensionLength = static_cast<uint16_t>(strlen(extension));
    if (extensionLength > 0 && extension[extensionLength - 1] == '$')
        extension[extensionLength - 1] = '_';
    joinName(base, extension, out);
    if (isDeviceName(base))
        notDeviceName(out);
}

void notDeviceName(char* name)
{
    char base[9], extension[4], renamed[dosNameSize];
    splitName(name, base, extension);
    memmove(base + 1, base, 8);
    base[0] = '_';
    base[8] = '\0';
    joinName(base, extension, renamed);
    strcpy(name, renamed);
}

void partialName(const char* name, char* out)
{
    char base[9], extension[4];
    splitName(name, base, extension);
    uint16_t length = static_cast<uint16_t>(strlen(extension));
    if (length == 3)
        extension[2] = '$';
    else {
        extension[length] = '$';
        extension[length + 1] = '\0';
    }
    joinName(base, extension, out);
}

void numberedName(const char* name, uint16_t n, char* out)
{
    char base[9], extension[4], suffix[5];
    splitName(name, base, extension);
    uint16_t digits = n >= 100 ? 3 : n >= 10 ? 2 : 1;
    suffix[0] = '~';
    for (uint16_t i = digits; i > 0; --i, n /= 10)
        suffix[i] = static_cast<char>('0' + n % 10);
    suffix[digits + 1] = '\0';
    uint16_t keep = static_cast<uint16_t>(8 - (digits + 1));
    if (strlen(base) > keep)
        base[keep] = '\0';
    strcat(base, suffix);
    joinName(base, extension, out);
}

bool joinPath(const char* folder, const char* name, char* out, uint16_t size)
{
    uint16_t folderLength = static_cast<uint16_t>(strlen(folder));
    bool separator = folderLength > 0 && folder[folderLength - 1] != '\\' && folder[folderLength - 1] != '/' &&
                     folder[folderLength - 1] != ':';
    if (folderLength + (separator ? 1u : 0u) + strlen(name) + 1 > size)
        return false;
    strcpy(out, folder);
    if (separator)
        strcat(out, "\\");
    strcat(out, name);
    return true;
}

}  // namespace transfer

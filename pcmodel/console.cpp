// The console's scripted input and collected output, or the real terminal behind it.
#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "fault.h"

namespace pcmodel {

void Console::type(Microseconds at, const std::string& text)
{
    if (closed_)
        fail("console input typed after the input was closed");
    auto place = std::upper_bound(script_.begin(), script_.end(), at,
                                  [](Microseconds t, const Typed& typed) { return t < typed.at; });
    script_.insert(place, Typed{at, text});
}

void Console::connectTerminal(int inputFd, int outputFd)
{
    terminalIn_ = inputFd;
    terminalOut_ = outputFd;
}

bool Console::takeFromTerminal(char* buffer, size_t size, size_t& count)
{
    pollfd waiting = {terminalIn_, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0)
        return false;
    ssize_t got = read(terminalIn_, buffer, size);
    count = got > 0 ? static_cast<size_t>(got) : 0;
    return true;
}

bool Console::take(Microseconds now, char* buffer, size_t size, size_t& count)
{
    if (live())
        return takeFromTerminal(buffer, size, count);
    while (!script_.empty() && script_.front().at <= now) {
        std::string& text = script_.front().text;
        count = 0;
        while (count < size && count < text.size()) {
            buffer[count] = text[count];
            if (text[count++] == '\n')
                break;
        }
        text.erase(0, count);
        if (text.empty())
            script_.pop_front();
        if (count > 0)
            return true;
    }
    if (script_.empty() && closed_) {
        count = 0;
        return true;
    }
    return false;
}

void Console::write(const char* data, size_t size)
{
    if (terminalOut_ < 0) {
        output_.append(data, size);
        return;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = ::write(terminalOut_, data + done, size - done);
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
}

}  // namespace pcmodel

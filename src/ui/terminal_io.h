#pragma once
// The terminal dialog's standard input and output (POSIX layer). Input is
// read ahead and taken a line at a time; lines typed ahead are kept for the
// next page, or the next dialog, so that a script may type the answers for
// several pages at once. UI thread only.

#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Writes `text` to standard output and flushes it.
void put(std::string_view text);

// A whole line already read, without its line break; no value when none is.
std::optional<std::string> takeLine();

// What one read of standard input brought.
enum class Fill { Data, Nothing, End };
// One read, made only after poll() said that it will not block (standard
// input is never switched to non-blocking mode: its file description may be
// shared with the shell). Lines are taken before more is read, so the buffer
// stays within a read's worth of lines and one unfinished line; an overlong
// line is dropped with a note.
Fill fillInput();
// At the end of input an unfinished last line still counts.
void finishInput();
// A line, waiting for it without a timer; no value at the end of input.
std::optional<std::string> waitLine();

// Forgets input read from standard input but not yet taken as a line. A test
// that replaces standard input drops what the previous one left.
void dropTerminalInput();

}  // namespace tarvik

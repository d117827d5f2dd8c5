#pragma once
// What the terminal dialog (dialog_terminal.cpp) offers beyond DialogOps.

namespace tarvik {

// Forgets input read from standard input but not yet taken as a line. Input
// read ahead is kept across dialogs, so that a script may type the answers
// for several pages at once; a test that replaces standard input drops what
// the previous one left. UI thread only.
void dropTerminalInput();

}  // namespace tarvik

// Shared by the shell command-line units: name comparison and pool strings.
#pragma once

#include "uefi/Base.h"

// Equality ignoring case, as the firmware's Unicode collation protocol
// decides; without one, ASCII letters are folded.
BOOLEAN ShellArgNamesEqual(const CHAR16 *First, const CHAR16 *Second);

// True when Text begins with Prefix (case-sensitive).
BOOLEAN ShellArgHasPrefix(const CHAR16 *Text, const CHAR16 *Prefix);

// A pool copy of Text, or null when memory runs out.
CHAR16 *ShellArgStrDup(const CHAR16 *Text);

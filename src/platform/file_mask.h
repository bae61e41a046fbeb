// The process's file-creation mask. Everything the client creates is private
// to its user: the mask is 077 from the start of the process, so files and
// directories that libraries create on their own (the web view's stores and
// caches, written by its helper processes) are 0600/0700 like the client's
// own. Programs the client starts for the user get the user's own mask back.
#pragma once

#include <sys/types.h>

namespace tavrin::platform {

// Sets the mask to 077; the first call only, later ones change nothing.
// Main thread, at start-up, before the client creates any file or process.
void keep_created_files_private();

// The mask the process was started with, for the programs it starts (set
// in their child set-up, or before an exec of a new image). Any thread,
// once keep_created_files_private has run.
mode_t user_file_mask();

}  // namespace tavrin::platform

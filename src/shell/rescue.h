// What a crash or an ended main page left on disk is staged in the pending
// queue: at start-up (set-up step 2: the stopped recordings and an orphaned
// live file), and when the main page has loaded again after its process
// ended (the recordings that were stopped when it ended). A stopped
// recording the queue already holds, by its bytes and its time, is not
// staged twice. A piece (what the disk took of a recording before it
// refused the rest, audio/stopped.h) is queued with the failed stage
// "incomplete". Main thread.
#pragma once

#include "base/result.h"
#include "state/context.h"

namespace tavrin::rescue {

// Set-up step 2. Never fails: what cannot be staged stays where it is.
Status recover_at_start(Context& ctx);

// The main page's process ended: a running recording is stopped into its
// stopped file, and every stopped recording on disk is kept aside for
// stage_of_ended_page (the page's deliveries ended with it).
void keep_of_ended_page(Context& ctx);

// The main page has loaded again: the recordings kept aside, and an
// orphaned live file, are staged as at start-up; the page's next pending
// pass sends them.
void stage_of_ended_page(Context& ctx);

}  // namespace tavrin::rescue

// Whether the recorder could record now: the default input device opens
// with its default configuration and starts a stream, which is closed again
// at once. Nothing is recorded or written. Any thread; it waits for the audio
// layer to open and close the stream.
#pragma once

#include "base/result.h"
#include "platform/audio_input.h"

namespace tavrin::audio {

// Fails with the text the recorder's start would give ("no input device",
// the layer's own error, ...).
Status probe_input(platform::AudioInput& input);

}  // namespace tavrin::audio

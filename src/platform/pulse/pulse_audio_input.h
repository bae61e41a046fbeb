// The audio input layer on PulseAudio: the server's default source, in its
// own format when that is float 32 or signed 16 (native byte order), else as
// float 32 converted by the server. Each device opened holds its own server
// connection, released with the last stream built on it.
//
// Any thread, as the interface says; callbacks run on the connection's
// main-loop thread.
#pragma once

#include <memory>

#include "platform/audio_input.h"

namespace tavrin::platform::pulse {

std::shared_ptr<AudioInput> make_audio_input();

}  // namespace tavrin::platform::pulse

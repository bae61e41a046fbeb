/*
 * Runs the recorder's start checks in the same order and with the same error texts, but with
 * callbacks that discard samples and stream errors.
 */
#include "audio/input_probe.h"

#include <string>

#include "bridge/names.h"

namespace tavrin::audio {

Status probe_input(platform::AudioInput& input) {
  using platform::SampleFormat;
  auto device = input.default_input_device();
  if (!device) return Err(std::string(bridge::refusal_mark("no_microphone")));
  auto config = device->default_config();
  if (!config) return Err(config.error());
  if (config->format != SampleFormat::kF32 && config->format != SampleFormat::kI16 &&
      config->format != SampleFormat::kU16)
    return Err("unsupported sample format: " + std::string(platform::short_name(config->format)));
  // The recorder divides by the channel count, so 0 is refused here as it is there.
  if (config->channels == 0) return Err("the input device reports no channels");
  auto stream = device->build_stream(
      *config, [](const platform::InputData&) {}, [](std::string_view) {});
  if (!stream) return Err(stream.error());
  // The local stream is destroyed on return, after play has answered.
  return (*stream)->play();
}

}  // namespace tavrin::audio

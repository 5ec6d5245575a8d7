/*
 * Translates between sample kinds and full stream formats, and holds the part of AudioSystem that
 * its backends share. pcm_format() builds a format from a kind and sample_kind_of() recognises
 * one, so with at least one channel the two round-trip. The AudioSystem methods pass listener and
 * delayed-job work to the ListenerHub, asking the backend only whether an object exists.
 */
#include <unistd.h>

#include "platform/audio/hw.hpp"
#include "platform/audio/listener_hub.hpp"

namespace kavro::hw {

const char* status_text(Status s) {
  // Only string literals are returned, so the pointer stays valid and nothing is allocated.
  switch (s) {
    case kOk: return "ok";
    case kIoNotReady: return "not ready";
    case kErrUnknownObject: return "unknown object";
    case kErrBadParameter: return "bad parameter";
    case kErrUnsupported: return "unsupported";
    case kErrBusy: return "device busy";
    case kErrIllegalState: return "illegal state";
    case kErrHardware: return "hardware error";
    case kErrFormatMismatch: return "format mismatch";
    default: return "unknown status";
  }
}

uint32_t bytes_per_sample(SampleKind kind) {
  switch (kind) {
    case SampleKind::S16: return 2;
    case SampleKind::S24Packed: return 3;
    case SampleKind::S24In32Low:
    case SampleKind::S32:
    case SampleKind::F32: return 4;
  }
  // Reached only by a value outside the enumeration.
  return 4;
}

StreamFormat pcm_format(SampleKind kind, uint32_t channels, double rate, bool mixable) {
  StreamFormat f;
  f.sample_rate = rate;
  f.format_id = kFormatLinearPcm;
  const uint32_t bytes = bytes_per_sample(kind);
  switch (kind) {
    case SampleKind::S16: f.flags = kFormatSignedInt | kFormatPacked; f.bits_per_channel = 16; break;
    case SampleKind::S24Packed: f.flags = kFormatSignedInt | kFormatPacked; f.bits_per_channel = 24; break;
    // Not flagged as packed, because 24 bits do not fill 4 bytes; without kFormatAlignedHigh the
    // sample sits in the low bits.
    case SampleKind::S24In32Low: f.flags = kFormatSignedInt; f.bits_per_channel = 24; break;
    case SampleKind::S32: f.flags = kFormatSignedInt | kFormatPacked; f.bits_per_channel = 32; break;
    case SampleKind::F32: f.flags = kFormatFloat | kFormatPacked; f.bits_per_channel = 32; break;
  }
  if (!mixable) f.flags |= kFormatNonMixable;
  f.channels_per_frame = channels;
  // Stereo S24Packed gives 3 * 2 = 6 bytes a frame, stereo S24In32Low 4 * 2 = 8.
  f.bytes_per_frame = bytes * channels;
  f.bytes_per_packet = f.bytes_per_frame;
  f.frames_per_packet = 1;
  return f;
}

bool sample_kind_of(const StreamFormat& f, SampleKind& kind) {
  // The zero-channel test must come first, as the channel count is a divisor below. On every false
  // return kind is left untouched.
  if (f.format_id != kFormatLinearPcm || f.channels_per_frame == 0 || f.frames_per_packet != 1) return false;
  if ((f.flags & (kFormatBigEndian | kFormatNonInterleaved)) != 0) return false;
  if (f.bytes_per_frame % f.channels_per_frame != 0 || f.bytes_per_packet != f.bytes_per_frame) return false;
  // For example, 8 bytes a frame over 2 channels is 4 bytes a sample; with 24 signed bits in the
  // low end that is S24In32Low. The packed and non-mixable flags are not consulted, so an
  // exclusive format yields the same kind as a mixable one.
  const uint32_t bytes = f.bytes_per_frame / f.channels_per_frame;
  if ((f.flags & kFormatFloat) != 0) {
    if (f.bits_per_channel != 32 || bytes != 4) return false;
    kind = SampleKind::F32;
    return true;
  }
  if ((f.flags & kFormatSignedInt) == 0) return false;
  if (f.bits_per_channel == 16 && bytes == 2) {
    kind = SampleKind::S16;
  } else if (f.bits_per_channel == 24 && bytes == 3) {
    kind = SampleKind::S24Packed;
  } else if (f.bits_per_channel == 24 && bytes == 4 && (f.flags & kFormatAlignedHigh) == 0) {
    kind = SampleKind::S24In32Low;
  } else if (f.bits_per_channel == 32 && bytes == 4) {
    kind = SampleKind::S32;
  } else {
    return false;
  }
  return true;
}

// ---- AudioSystem: the parts every backend shares ----

AudioSystem::AudioSystem() : hub_(std::make_unique<ListenerHub>()) {}

AudioSystem::~AudioSystem() { hub_->shut_down(); }

Status AudioSystem::add_listener(ObjectId object, Prop prop, std::function<void()> fn, ListenerToken& out) {
  // An empty function is refused before the object is looked up, and out is written only on
  // success.
  if (!fn) return kErrBadParameter;
  if (!object_exists(object)) return kErrUnknownObject;
  out = hub_->add(object, prop, std::move(fn));
  return kOk;
}

Status AudioSystem::remove_listener(ListenerToken token) {
  // The hub's false, for a token it does not know, is reported as an unknown object.
  return hub_->remove(token) ? kOk : kErrUnknownObject;
}

void AudioSystem::drain_listeners() { hub_->drain(); }

Pid AudioSystem::process_id() const { return static_cast<Pid>(::getpid()); }

void AudioSystem::notify(ObjectId object, Prop prop) { hub_->notify(object, prop); }

void AudioSystem::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  hub_->post_after(delay, std::move(job));
}

void AudioSystem::shut_down_listeners() { hub_->shut_down(); }

}  // namespace kavro::hw

#include "release.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "http.h"
#include "status.h"
#include "utf.h"

namespace tarvik {

namespace {

// ---------------------------------------------------------------------------
// Decoding
//
// The documents are decoded straight from nlohmann's SAX events rather than
// through a DOM: a DOM keeps no document order for keys that differ only in
// letter case (the last one must win), and a hostile document must never be
// able to build a deep tree. Containers nested deeper than this are refused.
constexpr std::size_t kMaxDepth = 512;

using Json = nlohmann::json;

// What the next value in the document fills.
struct Slot {
  enum Kind { Ignore, Text, Integer, Document, ComponentMap, Component } kind = Ignore;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  std::string name = {};  // Component: the component's name
};

// The object a key belongs to.
enum class Frame { ChannelTop, ReleaseTop, ComponentMap, Component, Skipped };

class Decoder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Exactly one of the two targets is given.
  Decoder(ChannelInfo* info, Release* release) : info_(info), release_(release) {}

  bool null() {
    if (skipping()) return true;
    Slot slot = take();
    switch (slot.kind) {
      case Slot::Text: slot.text->clear(); return true;
      case Slot::Integer: *slot.integer = 0; return true;
      case Slot::ComponentMap: release_->Components.clear(); return true;
      case Slot::Component: release_->Components[slot.name] = Comp{}; return true;
      case Slot::Ignore: return true;
      case Slot::Document: return false;  // the top-level value
    }
    return false;
  }

  bool boolean(bool) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return false; }

  bool number_integer(number_integer_t value) {
    if (skipping()) return true;
    Slot slot = take();
    if (slot.kind == Slot::Ignore) return true;
    if (slot.kind != Slot::Integer) return false;
    *slot.integer = value;
    return true;
  }

  bool number_unsigned(number_unsigned_t value) {
    if (skipping()) return true;
    Slot slot = take();
    if (slot.kind == Slot::Ignore) return true;
    if (slot.kind != Slot::Integer) return false;
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *slot.integer = static_cast<std::int64_t>(value);
    return true;
  }

  bool string(string_t& value) {
    if (skipping()) return true;
    Slot slot = take();
    if (slot.kind == Slot::Ignore) return true;
    if (slot.kind != Slot::Text) return false;
    *slot.text = std::move(value);
    return true;
  }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return push(Frame::Skipped);
    Slot slot = take();
    switch (slot.kind) {
      case Slot::Document:
        return push(info_ ? Frame::ChannelTop : Frame::ReleaseTop);
      case Slot::ComponentMap:
        // A repeated "components" key replaces the earlier map.
        release_->Components.clear();
        return push(Frame::ComponentMap);
      case Slot::Component:
        current_ = &(release_->Components[slot.name] = Comp{});
        return push(Frame::Component);
      case Slot::Ignore:
        return push(Frame::Skipped);
      case Slot::Text:
      case Slot::Integer:
        return false;
    }
    return false;
  }

  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return push(Frame::Skipped);
    if (take().kind != Slot::Ignore) return false;
    return push(Frame::Skipped);
  }

  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

  bool key(string_t& name) {
    if (skipping()) return true;
    switch (frames_.back()) {
      case Frame::ChannelTop: {
        std::string k = foldCase(name);
        if (k == "version") next_ = textSlot(info_->Version);
        else if (k == "release") next_ = textSlot(info_->Release);
        else if (k == "sig") next_ = textSlot(info_->Sig);
        else next_ = Slot{};
        return true;
      }
      case Frame::ReleaseTop: {
        std::string k = foldCase(name);
        if (k == "version") next_ = textSlot(release_->Version);
        else if (k == "components") next_ = Slot{.kind = Slot::ComponentMap};
        else next_ = Slot{};
        return true;
      }
      case Frame::ComponentMap:
        // Component names are compared exactly, letter case included.
        next_ = Slot{.kind = Slot::Component};
        next_.name = std::move(name);
        return true;
      case Frame::Component: {
        std::string k = foldCase(name);
        if (k == "key") next_ = textSlot(current_->Key);
        else if (k == "url") next_ = textSlot(current_->URL);
        else if (k == "sha256") next_ = textSlot(current_->Sha256);
        else if (k == "size") next_ = Slot{.kind = Slot::Integer, .integer = &current_->Size};
        else next_ = Slot{};
        return true;
      }
      case Frame::Skipped:
        return true;
    }
    return false;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static Slot textSlot(std::string& field) { return Slot{.kind = Slot::Text, .text = &field}; }

  // Inside a container that is being ignored, every event is accepted as is.
  bool skipping() const { return !frames_.empty() && frames_.back() == Frame::Skipped; }

  Slot take() { return std::exchange(next_, Slot{}); }

  // Booleans and non-integer numbers fill no field.
  bool scalar() {
    if (skipping()) return true;
    return take().kind == Slot::Ignore;
  }

  bool enter() { return frames_.size() < kMaxDepth; }
  bool push(Frame frame) {
    frames_.push_back(frame);
    return true;
  }
  bool leave() {
    if (frames_.empty()) return false;
    frames_.pop_back();
    return true;
  }

  ChannelInfo* info_;
  Release* release_;
  std::vector<Frame> frames_;
  Slot next_{.kind = Slot::Document};  // the top-level value must be an object
  Comp* current_ = nullptr;
};

// True when `json` is one well-formed JSON object, with nothing but white
// space after it, whose fields all have their expected types.
bool decode(std::string_view json, ChannelInfo* info, Release* release) {
  // nlohmann takes a NUL byte for the end of the input, which would let
  // anything after it pass unseen. Well-formed JSON holds no NUL byte at all.
  if (json.find('\0') != std::string_view::npos) return false;
  Decoder decoder(info, release);
  try {
    return Json::sax_parse(json.begin(), json.end(), &decoder, nlohmann::json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // Only an allocation failure can get here; the document then counts as
    // undecodable, which is how the caller reports any bad document.
    return false;
  }
}

// ---------------------------------------------------------------------------
// Signature

constexpr std::size_t kSpkiSize = kEd25519SpkiPrefix.size() + crypto_sign_PUBLICKEYBYTES;

bool sodiumReady() {
  // sodium_init is thread-safe; the static makes the first caller pay for it.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard Base64 with "=" padding; `ignore` lists characters skipped anywhere
// inside. No value on any other character, bad padding or non-zero spare bits.
std::optional<Bytes> base64Decode(std::string_view text, const char* ignore) {
  // libsodium looks ignored characters up with strchr, which would also match
  // a NUL byte; a NUL is never part of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// White space as Unicode defines it, in UTF-8.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view w : kSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        trimmed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
      }
    }
  }
  return s;
}

}  // namespace

std::optional<std::array<unsigned char, 32>> parsePublicKey(std::string_view text) {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32);
  auto der = base64Decode(text, nullptr);
  if (!der || der->size() != kSpkiSize) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der->begin())) return std::nullopt;
  std::array<unsigned char, 32> key{};
  std::copy(der->begin() + kEd25519SpkiPrefix.size(), der->end(), key.begin());
  return key;
}

std::optional<ChannelInfo> decodeChannelInfo(std::string_view json) {
  ChannelInfo info;
  if (!decode(json, &info, nullptr)) return std::nullopt;
  return info;
}

std::optional<Release> decodeRelease(std::string_view json) {
  Release release;
  if (!decode(json, nullptr, &release)) return std::nullopt;
  return release;
}

std::string channelPointerUrl(std::string_view host, std::string_view repo, std::string_view channel,
                              std::time_t now) {
  std::string url = "https://";
  url += host;
  url += '/';
  url += repo;
  url += "/main/channels/";
  url += channel;
  url += ".json?t=";
  url += std::to_string(static_cast<long long>(now));
  return url;
}

bool verify(std::string_view manifest, std::string_view signature, std::string_view publicKey) {
  try {
    if (!sodiumReady()) return false;
    auto key = parsePublicKey(publicKey);
    if (!key) return false;
    auto sig = base64Decode(trimSpace(signature), "\r\n");
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                       manifest.size(), key->data()) == 0;
  } catch (const std::exception&) {
    // Only decoding a huge signature document can run out of memory; an
    // unreadable signature is an invalid one.
    return false;
  }
}

bool verify(std::string_view manifest, std::string_view signature) {
  return verify(manifest, signature, releaseSigningKey);
}

void failCheck(const std::string& kind, const Error* error) {
  std::lock_guard lock(status.mutex);
  status.phase = kPhaseError;
  status.errKind = kind;
  if (error) status.errDetail = error->text;
}

namespace {

std::string_view text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void failNet(const std::string& detail) {
  Error error{detail};
  failCheck("net", &error);
}

void checkRelease() {
  auto pointer = get(channelPointerUrl(rawHost, releaseRepo, channel, std::time(nullptr)));
  if (!pointer) return failNet(pointer.error());
  auto info = decodeChannelInfo(text(*pointer));
  if (!info) return failCheck("net");

  auto manifest = get(info->Release);
  if (!manifest) return failNet(manifest.error());
  auto signature = get(info->Sig);
  if (!signature) return failNet(signature.error());

  if (!verify(text(*manifest), text(*signature))) return failCheck("sig");
  auto release = decodeRelease(text(*manifest));
  if (!release) return failCheck("sig");
  auto core = release->Components.find("core");
  if (core == release->Components.end() || core->second.URL.empty()) return failCheck("sig");

  std::lock_guard lock(status.mutex);
  latest = std::move(release->Version);
  comps = std::move(release->Components);
  status.phase = kPhaseReady;
}

}  // namespace

void fetchRelease() {
  try {
    checkRelease();
  } catch (const std::exception& e) {
    // Nothing may leave a background task; a check that could not finish
    // (out of memory) is a failed check the user may retry.
    failNet(std::string("release check: ") + e.what());
  }
}

}  // namespace tarvik

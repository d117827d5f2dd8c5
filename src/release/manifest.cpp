#include "manifest.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "log.h"
#include "sha256.h"
#include "text.h"
#include "url.h"

namespace tarvik {

namespace {

// The documents are decoded straight from nlohmann's SAX events rather than
// through a DOM: a DOM keeps no document order for keys that differ only in
// letter case (the last one must win), and a hostile document must never be
// able to build a deep tree. Containers nested deeper than this are refused.
constexpr std::size_t kMaxDepth = 512;

using Json = nlohmann::json;

// What the next value in the document fills. The one integer is a
// component's size, 0 to kMaxComponentSize; the one list of texts its mirrors.
struct Slot {
  enum Kind {
    Ignore,
    Text,
    Integer,
    Document,
    ComponentMap,
    Component,
    OptionalText,
    OptionalInteger,
    TextList,
    Twin
  } kind = Ignore;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  std::string name = {};  // Component: the component's name
  std::optional<std::string>* optionalText = nullptr;
  std::optional<std::int64_t>* optionalInteger = nullptr;
  std::vector<std::string>* list = nullptr;
};

// The object a key belongs to, or the array of texts being filled (List).
enum class Frame { ChannelTop, ReleaseTop, ComponentMap, Component, Twin, List, Skipped };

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
    if (inList()) return false;
    Slot slot = take();
    switch (slot.kind) {
      case Slot::Text: slot.text->clear(); return true;
      case Slot::Integer: *slot.integer = 0; return true;
      case Slot::ComponentMap: release_->Components.clear(); return true;
      case Slot::Component: release_->Components[slot.name] = Comp{}; return true;
      case Slot::Ignore: return true;
      case Slot::Document: return false;  // the top-level value
      case Slot::OptionalText: slot.optionalText->reset(); return true;
      case Slot::OptionalInteger: slot.optionalInteger->reset(); return true;
      case Slot::TextList: slot.list->clear(); return true;
      case Slot::Twin: current_->Twin.reset(); return true;
    }
    return false;
  }

  bool boolean(bool) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return false; }

  bool number_integer(number_integer_t value) {
    if (skipping()) return true;
    if (inList()) return false;
    Slot slot = take();
    if (slot.kind == Slot::Ignore) return true;
    if (slot.kind == Slot::OptionalInteger) return store(slot.optionalInteger, value);
    if (slot.kind != Slot::Integer) return false;
    if (value < 0 || value > kMaxComponentSize) return false;
    *slot.integer = value;
    return true;
  }

  bool number_unsigned(number_unsigned_t value) {
    if (skipping()) return true;
    if (inList()) return false;
    Slot slot = take();
    if (slot.kind == Slot::Ignore) return true;
    if (slot.kind == Slot::OptionalInteger) {
      return value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()) &&
             store(slot.optionalInteger, static_cast<std::int64_t>(value));
    }
    if (slot.kind != Slot::Integer) return false;
    if (value > static_cast<number_unsigned_t>(kMaxComponentSize)) return false;
    *slot.integer = static_cast<std::int64_t>(value);
    return true;
  }

  bool string(string_t& value) {
    if (skipping()) return true;
    if (inList()) {
      list_->push_back(std::move(value));
      return true;
    }
    Slot slot = take();
    if (slot.kind == Slot::Ignore) return true;
    if (slot.kind == Slot::OptionalText) return store(slot.optionalText, std::move(value));
    if (slot.kind != Slot::Text) return false;
    *slot.text = std::move(value);
    return true;
  }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return push(Frame::Skipped);
    if (inList()) return false;
    Slot slot = take();
    switch (slot.kind) {
      case Slot::Document: return push(info_ ? Frame::ChannelTop : Frame::ReleaseTop);
      case Slot::ComponentMap:
        // A repeated "components" key replaces the earlier map.
        release_->Components.clear();
        return push(Frame::ComponentMap);
      case Slot::Component: current_ = &(release_->Components[slot.name] = Comp{}); return push(Frame::Component);
      case Slot::Twin:
        // A repeated "twin" key replaces the earlier one.
        twin_ = &current_->Twin.emplace();
        return push(Frame::Twin);
      case Slot::Ignore: return push(Frame::Skipped);
      case Slot::Text:
      case Slot::Integer: return false;
      case Slot::OptionalText:
      case Slot::OptionalInteger:
      case Slot::TextList: return false;
    }
    return false;
  }

  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return push(Frame::Skipped);
    if (inList()) return false;
    Slot slot = take();
    if (slot.kind == Slot::TextList) {
      // A repeated key replaces the earlier list.
      list_ = slot.list;
      list_->clear();
      return push(Frame::List);
    }
    if (slot.kind != Slot::Ignore) return false;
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
        else if (freshnessSlot(k)) return true;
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
        else if (k == "mirrors") next_ = Slot{.kind = Slot::TextList, .list = &current_->Mirrors};
        else if (k == "twin") next_ = Slot{.kind = Slot::Twin};
        else next_ = Slot{};
        return true;
      }
      case Frame::Twin: {
        std::string k = foldCase(name);
        if (k == "url") next_ = textSlot(twin_->URL);
        else if (k == "sha256") next_ = textSlot(twin_->Sha256);
        else if (k == "size") next_ = Slot{.kind = Slot::Integer, .integer = &twin_->Size};
        else if (k == "mirrors") next_ = Slot{.kind = Slot::TextList, .list = &twin_->Mirrors};
        else if (k == "method") next_ = textSlot(twin_->Method);
        else next_ = Slot{};
        return true;
      }
      case Frame::List: return false;
      case Frame::Skipped: return true;
    }
    return false;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static Slot textSlot(std::string& field) { return Slot{.kind = Slot::Text, .text = &field}; }

  // The manifest's freshness keys, optional all three: `next_` for the
  // folded key `k`, or false when it is none of them.
  bool freshnessSlot(const std::string& k) {
    if (k == "channel") next_ = Slot{.kind = Slot::OptionalText, .optionalText = &release_->Channel};
    else if (k == "published") next_ = Slot{.kind = Slot::OptionalInteger, .optionalInteger = &release_->Published};
    else if (k == "expires") next_ = Slot{.kind = Slot::OptionalInteger, .optionalInteger = &release_->Expires};
    else return false;
    return true;
  }

  template <class T>
  static bool store(std::optional<T>* field, T value) {
    *field = std::move(value);
    return true;
  }

  // Inside a container that is being ignored, every event is accepted as is.
  bool skipping() const { return !frames_.empty() && frames_.back() == Frame::Skipped; }

  Slot take() { return std::exchange(next_, Slot{}); }

  bool inList() const { return !frames_.empty() && frames_.back() == Frame::List; }

  // Booleans and non-integer numbers fill no field.
  bool scalar() {
    if (skipping()) return true;
    if (inList()) return false;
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
  TwinArchive* twin_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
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

// An https URL with a host, written out plainly: no space or control
// character, which no server's URL holds and which a log line would garble.
bool isHttpsUrl(const std::string& url) {
  const bool plain =
      std::all_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
  if (!plain) return false;
  const UriParts parts = splitUri(url);
  return parts.scheme && asciiLower(*parts.scheme) == "https" && parts.authority && !parts.authority->empty();
}

// The component's mirrors as the download may take them, or what is wrong
// with them. A mirror naming what is tried already would only be a second
// wait on the same host, so it goes; every other fault refuses the manifest,
// whose publisher meant something else.
Result<void> settleMirrors(const std::string& which, const std::string& url, std::vector<std::string>& mirrors) {
  if (mirrors.size() > kMaxMirrors) {
    return Error{which + ": " + std::to_string(mirrors.size()) + " mirrors, more than " + std::to_string(kMaxMirrors)};
  }
  std::vector<std::string> kept;
  for (auto& mirror : mirrors) {
    if (mirror.empty()) return Error{which + ": a mirror is an empty text"};
    if (!isHttpsUrl(mirror)) {
      return Error{which + ": refused the mirror " + safeLogText(maskCredentials(mirror)) + ": not an https URL"};
    }
    if (mirror == url || std::find(kept.begin(), kept.end(), mirror) != kept.end()) continue;
    kept.push_back(std::move(mirror));
  }
  mirrors = std::move(kept);
  return {};
}

Result<void> settleMirrors(const std::string& name, Comp& comp) {
  const std::string which = "component \"" + safeLogText(name) + "\"";
  if (auto settled = settleMirrors(which, comp.URL, comp.Mirrors); !settled) return settled;
  if (!comp.Twin) return {};
  return settleMirrors(which + " twin", comp.Twin->URL, comp.Twin->Mirrors);
}

}  // namespace

std::optional<ChannelInfo> decodeChannelInfo(std::string_view json) {
  ChannelInfo info;
  if (!decode(json, &info, nullptr)) return std::nullopt;
  return info;
}

Result<Release> parseRelease(std::string_view json) {
  Release release;
  if (!decode(json, nullptr, &release)) return Error{"malformed JSON or a field of the wrong type"};
  for (auto& [name, comp] : release.Components) {
    if (auto settled = settleMirrors(name, comp); !settled) return Error{settled.error()};
    // Upper-case hex is the same digest; what is no digest at all stays as
    // written, for the install to refuse with the manifest's own words.
    if (auto digest = digestText(comp.Sha256); !digest.empty()) comp.Sha256 = std::move(digest);
    if (!comp.Twin) continue;
    if (auto digest = digestText(comp.Twin->Sha256); !digest.empty()) comp.Twin->Sha256 = std::move(digest);
  }
  return release;
}

std::optional<Release> decodeRelease(std::string_view json) {
  auto release = parseRelease(json);
  if (!release) return std::nullopt;
  return std::move(*release);
}

bool takesTwin(const Comp& comp) { return comp.Twin && comp.Twin->Method == kTwinMethod && !comp.Twin->URL.empty(); }

std::int64_t downloadSize(const Comp& comp) { return takesTwin(comp) ? comp.Twin->Size : comp.Size; }

std::string channelPointerUrl(std::string_view host, std::string_view repo, std::string_view channel, std::time_t now) {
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

}  // namespace tarvik

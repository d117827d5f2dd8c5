#pragma once
// The user-visible texts in five languages, the language menu's names and
// order, and byte counts as megabytes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// One language's texts, all UTF-8. A text with "%s" has exactly one.
struct Texts {
  std::string Name, Title, Checking, CheckingSub, CheckingSlow, Install, Update, Reinstall, Cancel, Close, Done, Retry,
      Lang, WelcomeMain, WelcomeText, Requires, Size, NoAdmin, UpdateMain, UpdateText, SameMain, SameText, Working,
      Downloading, Plugin, FFmpeg, Installing, Of, MB, Speed, TimeLeft, Retrying, Stalled, TryingOther, DoneMain,
      DoneText, DoneUpdates, OpenGuide, ClosePremiere, ClosePremiereText, ErrMain, ErrNet, ErrSig, ErrHash, ErrInstall,
      Details, HideDetails, LogFile, UnMain, UnText, UnDone, UnBtn, TestChannel;
};

// "ru", "kk", "en", "uz", "ky": the menu order.
extern const std::vector<std::string> langOrder;
// Code -> the language's own name, as the menu shows it.
extern const std::map<std::string, std::string> langNames;
// Code -> texts; filled before main, never changed.
extern const std::map<std::string, Texts>& textsByLang;

// The texts of language `code` (a record of empty texts for an unknown code).
// Unlike the maps above, usable even during another file's static initialisation.
const Texts& textsOf(std::string_view code);
// The texts of the session's current language, textsOf(session.lang). UI thread only.
const Texts& L();

// `text` with its one "%s" replaced by `value`, inserted unchanged.
std::string fill(std::string_view text, std::string_view value);

// Bytes as megabytes (2^20) with one decimal, round-half-even on the exact
// double; the decimal mark is "," in every language `code` but "en".
std::string mb(std::int64_t bytes, std::string_view code);

}  // namespace tarvik

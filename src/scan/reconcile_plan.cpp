/*
 * Works out library changes by comparing two lists in memory. Tracks are first looked up by path,
 * and those whose path was found are settled at once as updated, restored or unchanged. What is
 * left on either side, unseen tracks and fresh files, goes through two pairing passes, the
 * stricter one first; both record their pairs through one lambda so that nothing is paired twice.
 * The leftovers become imports and missing marks, and the five groups are joined in a fixed order.
 */
#include "src/scan/reconcile_plan.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace kavro::watch {
namespace {

// std::string compares through char_traits<char>, which orders bytes as
// unsigned: byte order of the UTF-8 texts, a prefix first.
constexpr auto by_path = [](const auto* a, const auto* b) { return a->path < b->path; };

// The last component of a path; a trailing "/" does not count, and ".." or
// a path of slashes alone has none.
std::optional<std::string_view> name_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

template <class T>
using Buckets = std::map<std::string, std::vector<T*>>;

}  // namespace

std::vector<WatchAction> plan_reconcile(std::span<const SeenFile> seen,
                                        std::span<const KnownTrack> known) {
  using Kind = WatchAction::Kind;

  // The keys are views into the caller's strings, so both inputs must stay unchanged while this
  // runs.
  std::unordered_map<std::string_view, const SeenFile*> seen_by_path;
  for (const SeenFile& f : seen) seen_by_path[f.path] = &f;
  std::set<std::string_view> known_paths;
  for (const KnownTrack& t : known) known_paths.insert(t.path);

  std::vector<WatchAction> restores, updates, relocations, imports, missings;
  std::vector<const KnownTrack*> unseen;
  for (const KnownTrack& t : known) {
    const auto it = seen_by_path.find(t.path);
    if (it == seen_by_path.end()) {
      unseen.push_back(&t);
      continue;
    }
    const SeenFile& f = *it->second;
    // A changed file gives an Update even when its track is flagged missing; Restore is for a file
    // that came back with both values unchanged.
    if (f.mtime != t.mtime || f.size != t.size) {
      updates.push_back({Kind::Update, t.path, {}, t.id});
    } else if (t.missing) {
      restores.push_back({Kind::Restore, t.path, {}, t.id});
    }
  }
  std::vector<const SeenFile*> fresh;
  for (const SeenFile& f : seen) {
    if (known_paths.count(f.path) == 0) fresh.push_back(&f);
  }
  std::stable_sort(unseen.begin(), unseen.end(), by_path);
  std::stable_sort(fresh.begin(), fresh.end(), by_path);

  std::set<const KnownTrack*> matched_tracks;
  std::set<const SeenFile*> matched_files;
  const auto relocate = [&](const KnownTrack* t, const SeenFile* f) {
    relocations.push_back({Kind::Relocate, t->path, f->path, t->id});
    matched_tracks.insert(t);
    matched_files.insert(f);
  };

  // Pass 1: the same size and modification time, when exactly one track and
  // one file share them. Unknown (0) values identify nothing.
  {
    // The colon keeps the two numbers apart: without it size 12 with time 3 and size 1 with time
    // 23 would share the key "123".
    const auto key = [](int64_t size, int64_t mtime) {
      return std::to_string(size) + ":" + std::to_string(mtime);
    };
    Buckets<const KnownTrack> known_keys;
    Buckets<const SeenFile> fresh_keys;
    // Tracks already flagged missing take part too, so a file that turns up later can still
    // reclaim its track.
    for (const KnownTrack* t : unseen) {
      if (t->size >= 1 && t->mtime >= 1) known_keys[key(t->size, t->mtime)].push_back(t);
    }
    for (const SeenFile* f : fresh) {
      if (f->size >= 1 && f->mtime >= 1) fresh_keys[key(f->size, f->mtime)].push_back(f);
    }
    for (const auto& [k, tracks] : known_keys) {
      const auto it = fresh_keys.find(k);
      // Two copies with equal size and time leave the choice open, so neither is paired here; a
      // name may still settle it in the next pass.
      if (tracks.size() == 1 && it != fresh_keys.end() && it->second.size() == 1) {
        relocate(tracks.front(), it->second.front());
      }
    }
  }

  // Pass 2: the same file name, unique on both sides, unless both sizes are
  // known and differ (a re-encode is another file) or the file is still empty.
  {
    Buckets<const KnownTrack> known_names;
    Buckets<const SeenFile> fresh_names;
    for (const KnownTrack* t : unseen) {
      // Pairs made above are left out, which can make a name unique: of two vanished "01.mp3"
      // tracks, one matched in pass 1 leaves the other alone under that name.
      if (matched_tracks.count(t) != 0) continue;
      if (auto n = name_of(t->path)) known_names[std::string(*n)].push_back(t);
    }
    for (const SeenFile* f : fresh) {
      if (matched_files.count(f) != 0) continue;
      if (auto n = name_of(f->path)) fresh_names[std::string(*n)].push_back(f);
    }
    for (const auto& [n, tracks] : known_names) {
      const auto it = fresh_names.find(n);
      if (tracks.size() != 1 || it == fresh_names.end() || it->second.size() != 1) continue;
      const KnownTrack* t = tracks.front();
      const SeenFile* f = it->second.front();
      if (f->size <= 0) continue;
      // A stored size of 0 is unknown, so the name alone decides then. With 5000 stored and 4000
      // on disk the pair is dropped and the file is imported as new.
      if (t->size > 0 && f->size != t->size) continue;
      relocate(t, f);
    }
  }

  for (const SeenFile* f : fresh) {
    if (matched_files.count(f) == 0) imports.push_back({Kind::Import, f->path, {}, 0});
  }
  for (const KnownTrack* t : unseen) {
    if (matched_tracks.count(t) == 0 && !t->missing) {
      missings.push_back({Kind::MarkMissing, t->path, {}, t->id});
    }
  }

  std::vector<WatchAction> plan;
  plan.reserve(restores.size() + updates.size() + relocations.size() + imports.size() +
               missings.size());
  for (auto* group : {&restores, &updates, &relocations, &imports, &missings}) {
    std::move(group->begin(), group->end(), std::back_inserter(plan));
  }
  return plan;
}

}  // namespace kavro::watch

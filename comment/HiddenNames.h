// The hidden names a replacement gives its files beside a picture: the new
// content before it takes the picture's name, and the old content once it has
// given the name up, until the folder is durable. A run cut off by a kill or a
// power cut may leave such a name behind; the next run in that folder removes
// it, once it has shown the file to be one this program left there.
//
// The proof is in the name: it carries the inode numbers of the two files of
// its replacement, the original's and the new file's,
//   .~tmppig.<original, hex>.<new file, hex>.<six letters or digits>
// and a file is taken for a leftover only where it is one of those two. A
// file of the user's whose name happens to look the same, a copy of a
// leftover (a backup, a copy of the card) and a file another program renamed
// under such a name all have other numbers, and stay. A new file made where
// the file system cannot make it unnamed first has a name with the
// original's number alone,
//   .~tmppig.<original, hex>.<six letters or digits>
// since its own is not known before it is made: it is taken for a leftover
// where a picture under that number is still in the folder (the new file is
// renamed over the picture, so it only stands beside it before that), or
// where it is empty and a minute old.
//
// A run holds a flock on each file of its own under a hidden name for as long
// as the name stands: the new file from its making, the original (whose old
// content the name keeps) from its read. A lock is the kernel's, so it goes
// with the process that held it, and no leftover of a run that ended holds
// one.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "PosixFile.h"

// A fresh name for the replacement of the file numbered `original` (0 for a
// file made anew) by the file numbered `replacement`. Hidden, and never
// ending in a picture's extension, so that no file list takes it for a
// picture.
std::string MakeHiddenName(ino_t original, ino_t replacement);
// A fresh name for a new file made under a name, whose number is not known
// before it is made.
std::string MakeProvisionalName(ino_t original);
// Whether `name` has one of those forms exactly.
bool IsHiddenName(const std::string& name);

// Files of this process under hidden names, from their making until their
// hidden name goes: no cleaning in this process removes them, locked or not.
void HoldHiddenFile(const struct stat& file);
void ReleaseHiddenFile(const struct stat& file);

// Renames `from` to `to` in `folder` where nothing holds `to`; false where
// something does.
bool RenameToFreeName(const PosixFile& folder, const std::string& from, const std::string& to);
// "photo.jpg" kept as "photo (kept 1).jpg": a visible name beside it, with
// its extension, so that it opens as a picture; no longer than a name may
// be (the stem is cut, between characters).
std::string KeptName(const std::string& name, int number);
// Renames `from` in `folder` to the first free name KeptName gives
// `picture`, and returns it; empty where none could be taken.
std::string KeepBeside(const PosixFile& folder, const std::string& from,
                       const std::string& picture);

struct TLeftovers {
  std::vector<std::string> removed;  // or that would be, in a look only
  // Under a hidden name of this program's form, but not shown to be its
  // own: left as they are, for the user to judge.
  std::vector<std::string> kept;
  // Another program's file that a run cut off swapped out of a picture's
  // name: brought back in sight beside that picture, from its hidden name to
  // a kept name (in a look, or where no name could be taken, the picture's
  // name alone: the file is still under its hidden name).
  struct TBroughtBack {
    std::string hidden;
    std::string picture;
    std::string kept;
  };
  std::vector<TBroughtBack> broughtBack;
};

// Removes from the open folder `folder` every regular file under a hidden
// name that is shown to be a leftover and that no live run holds (a `look`
// only lists them), and brings back in sight what a run cut off swapped out.
// Nothing else is touched: a link or a folder under such a name stays. A
// folder that cannot be listed is left as it is.
TLeftovers RemoveLeftovers(const PosixFile& folder, bool look = false);

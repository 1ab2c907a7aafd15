// The hidden names a replacement gives its files beside a picture: the new
// content before it takes the picture's name, and the old content once it has
// given the name up, until the folder is durable. A run cut off by a kill or a
// power cut may leave such a name behind; the next run in that folder removes
// it, unless a live run still holds it.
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

// A fresh name of this form: ".~tmppig." and six letters or digits. Hidden,
// and never ending in a picture's extension, so that no file list takes it
// for a picture.
std::string MakeHiddenName();
// Whether `name` has that form exactly.
bool IsHiddenName(const std::string& name);

// Files of this process under hidden names, from their making until their
// hidden name goes: no cleaning in this process removes them, locked or not.
void HoldHiddenFile(const struct stat& file);
void ReleaseHiddenFile(const struct stat& file);

// Removes from the open folder `folder` every regular file under a hidden
// name that no live run holds, and returns the names removed. Nothing else is
// touched: a link or a folder under such a name stays, and an empty file made
// in the last minute is taken for one whose run is about to lock it. A folder
// that cannot be listed is left as it is.
std::vector<std::string> RemoveLeftovers(const PosixFile& folder);

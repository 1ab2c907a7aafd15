// Whether a file holds a copy of a picture in the making: the picture's own
// bytes, from its first on, with only its comments other than the
// picture's. What a replacement writes beside a picture is such a copy, cut
// wherever the writing stopped; nothing else that is not the picture itself
// is. Where the file system numbers its files anew on each mount (a camera
// card), this is what shows a new file left by a cut-off run to be the
// program's own.
#pragma once

#include "PosixFile.h"

// True where `copy`, read from its first byte, is a JPEG file whose bytes,
// its comment segments left out, begin the bytes of `picture`, its comment
// segments left out; `copy` must reach past its start of image. Neither
// file's position moves.
bool IsCopyInTheMaking(const PosixFile& copy, const PosixFile& picture);

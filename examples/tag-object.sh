#!/usr/bin/env bash
# Usage: tag-object.sh TEXT KEY
# Fetches one picture from an object store, stores TEXT as its comment and
# puts it back under the same key, for GNU parallel to run over many keys.
# How the store is reached is given by two shell commands in the environment,
# in which $1 is the key, for example for rclone:
#   OBJECT_GET='rclone cat "photos:archive/$1"'
#   OBJECT_PUT='rclone rcat "photos:archive/$1"'
# The tagged picture goes through a local file, and is put only once
# `watermark` has written it whole: a picture that fails (not a JPEG, cut
# short, a fetch that broke off) is reported with status 1 and its object is
# left as it was.
set -euo pipefail
text=$1 key=$2
: "${OBJECT_GET:?OBJECT_GET is not set}" "${OBJECT_PUT:?OBJECT_PUT is not set}"
tagged=$(mktemp "${TMPDIR:-/tmp}/tagged.XXXXXX")
trap 'rm -f "$tagged"' EXIT
get() { eval "$OBJECT_GET"; }
put() { eval "$OBJECT_PUT"; }
get "$key" | "${WATERMARK:-watermark}" embed -t "$text" - >"$tagged"
put "$key" <"$tagged"

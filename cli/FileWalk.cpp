#include "FileWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPictureExtensions[] = {".jpg", ".jpeg"};

bool EndsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
    // Only ASCII letters fold: the other bytes of a name may be anything.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool IsPictureName(const std::string& name) {
  return std::any_of(std::begin(kPictureExtensions), std::end(kPictureExtensions),
                     [&](const char* extension) { return EndsWithIgnoringCase(name, extension); });
}

// Through a link too: a named link to a folder is walked as the folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<TTarget> TFileWalk::Collect(const std::vector<std::string>& paths) {
  targets_.clear();
  for (const std::string& path : paths) AddNamed(path);
  return std::move(targets_);
}

// Anything else named, a missing path included, goes to the command, which
// reports what is wrong with it in the component's words.
void TFileWalk::AddNamed(const std::string& path) {
  if (!IsFolder(path)) {
    targets_.push_back({path, ""});
  } else if (recursive_) {
    Walk(path);
  } else {
    targets_.push_back({path, "Is a folder (-r walks folders)"});
  }
}

void TFileWalk::Walk(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) {
    targets_.push_back({folder.string(), error.message()});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().native() < b.path().native(); });
  for (const fs::directory_entry& entry : entries) AddEntry(entry);
}

void TFileWalk::AddEntry(const fs::directory_entry& entry) {
  std::error_code error;
  if (entry.symlink_status(error).type() == fs::file_type::directory) {
    Walk(entry.path());
  } else if (IsPictureName(entry.path().filename().native()) &&
             entry.status(error).type() == fs::file_type::regular) {
    targets_.push_back({entry.path().native(), ""});
  }
}

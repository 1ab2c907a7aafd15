/*
 * Maps device numbers to file system type names from the mountinfo table, which is read again only
 * at the first lookup of a device it lacks.
 */
#include "MountTypes.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

std::map<dev_t, std::string> ReadMountTypes(std::istream& mountinfo) {
  std::map<dev_t, std::string> types;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, field;
    if (!(fields >> id >> parent >> device)) continue;
    unsigned major = 0, minor = 0;
    char colon = 0, rest = 0;
    // The last %c catches trailing text: "8:1" converts three items and passes, "8:1x" four and is
    // skipped.
    if (std::sscanf(device.c_str(), "%u%c%u%c", &major, &colon, &minor, &rest) != 3 || colon != ':')
      continue;
    // The optional fields end at a lone "-"; the type comes next.
    while (fields >> field && field != "-") {
    }
    std::string type;
    // For a device listed twice, emplace keeps the first type.
    if (field == "-" && fields >> type) types.emplace(makedev(major, minor), type);
  }
  return types;
}

std::string TMountTypes::TypeOf(dev_t device) {
  auto found = types_.find(device);
  // A device still missing after its one read yields "" from then on.
  if (found == types_.end() && unlisted_.insert(device).second) {
    Read();
    found = types_.find(device);
  }
  return found == types_.end() ? std::string() : found->second;
}

void TMountTypes::Read() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  // If the open fails, the earlier table stays.
  if (mountinfo) types_ = ReadMountTypes(mountinfo);
}

// The type of each mounted file system, by the device number its files show
// (st_dev), as the kernel lists them for this process in /proc/self/mountinfo:
// "ext4", "tmpfs", "fuse.fusefat".
#pragma once

#include <sys/types.h>

#include <istream>
#include <map>
#include <set>
#include <string>

// Each line of a mountinfo table: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS". A line it cannot read is
// passed over.
std::map<dev_t, std::string> ReadMountTypes(std::istream& mountinfo);

// The table read when first asked, and again for a device it did not list
// (a file system mounted since), once for each such device.
class TMountTypes {
 public:
  // Empty for a device the table does not list.
  std::string TypeOf(dev_t device);

 private:
  void Read();

  std::map<dev_t, std::string> types_;
  std::set<dev_t> unlisted_;
};

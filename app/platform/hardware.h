#pragma once

namespace ov {

// Physical cores: distinct (package, core) pairs from sysfs topology, else the online
// processor count. Never below 1.
int physicalCoreCount();

// True on 64-bit ARM processors.
bool isArm64();

}  // namespace ov

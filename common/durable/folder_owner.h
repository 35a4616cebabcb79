// Files the programs create in a folder belong to the folder's owner.
//
// The administrator (root) may run the programs in a user's folder (the
// system-wide units, sudo); the user's own runs come before and after. A
// category file or a record that a run of root's creates there would be
// root's, and the user's next run could not append to it, read it or
// remove it. So a file created by another account than the folder's owner
// is handed to the folder's owner and group, as far as the running user may
// (only the administrator can give a file away; anyone else keeps it).
#ifndef COMMON_DURABLE_FOLDER_OWNER_H_
#define COMMON_DURABLE_FOLDER_OWNER_H_

#include <string>

#include "common/os/platform.h"
#include "common/base/status.h"

// Hands the open file `file`, just created in `folder`, to the folder's
// owner and group when it belongs to another account; its permission bits
// stay. Nothing to do where files have no owners.
Status HandToFolderOwner(platform::Platform& os, platform::Handle file, const std::string& folder);

#endif  // COMMON_DURABLE_FOLDER_OWNER_H_

// What a FUSE caller sees for each error the volume library returns.
#pragma once

namespace ochre {

// The negative errno to reply with for a library error code (0 stays 0). Codes that a
// program calling the file system understands pass unchanged; any other code (the image's
// own failures, a damaged volume) becomes EIO, and *unexpected is set so that the caller
// logs it, since the user's tool will only say "Input/output error".
int errmap_tofuse(int code, bool *unexpected);

} // namespace ochre

// Limits of names and paths, kept apart from fs.h so code built for the
// host as well as the image (the initramfs unpacker) can use them.
#pragma once

#define PATH_MAX 4096

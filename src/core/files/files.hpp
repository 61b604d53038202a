// Small machine-local state files: read whole, rewrite in place, or replace atomically.
//
// Every operation reports the errno of the first step that failed and which step it was, so the
// caller can raise the same OS error the host's own file functions would (with the file name
// for an open, without it for a write or close).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace core::files {

enum class Step { none, open, read, write, close, chmod, mkdir, rename };

struct Status {
    int error = 0;          // errno of the failed step; 0 on success
    Step step = Step::none;
    std::string path;       // the file or directory the failed step was about
    bool ok() const { return error == 0; }
};

// write(2) until everything is out, retrying an interrupted call; false with errno on failure.
bool write_all(int fd, std::string_view content);

// Reads the whole file at `path` into `out`.
Status read_all(const std::string& path, std::string& out);

// Opens `path` for writing (created with mode 0666 less the umask when missing, emptied when
// present), writes `content` and closes it. No temporary file, no rename, no directory made.
Status write_in_place(const std::string& path, std::string_view content);

// Creates the directory `path` and any missing ancestors at the default mode. An existing
// directory is fine; an existing non-directory is EEXIST.
Status make_dirs(const std::string& path);

// Writes `content` to `target` + ".tmp", gives it `mode`, then renames it onto `target`. A reader
// of `target` sees either the previous file or the whole new one, never a partial write: the
// target name only ever changes by the rename. On failure the previous target is untouched (a
// temporary file already written stays behind; the next successful call replaces it).
Status replace_atomically(const std::string& target, std::string_view content, mode_t mode);

}  // namespace core::files

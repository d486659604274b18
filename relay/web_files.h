// Q_WEB_ROOT: the folder whose files plain HTTP requests are answered
// with, and the road from a request target to one of its files.
//
// A target is decoded and checked as text first (decode_target: pure), then
// the file is found, its real path must lie inside the folder's real path
// and pass the same name rules again (a link, or a short 8.3 name on
// Windows, cannot lead around them), and only then is it opened for
// reading. The name rules are the same on Linux and Windows, so a folder
// serves the same files on both.
#pragma once

#include "support/files.h"

#include <cstdint>

enum class target_status : std::uint8_t {
    ok,
    bad_request,  // not a target the hub takes: 400
    not_served,   // nothing, or nothing that is ever served, is there: 404
};

// A target decoded into a path below the folder: '/' between the names,
// "index.html" in place of a final "/", NUL-terminated.
struct web_target {
    static constexpr std::uint32_t PATH_MAX_LENGTH = 1024;
    static constexpr std::uint32_t NAME_MAX_LENGTH = 255;

    char path[PATH_MAX_LENGTH + 1] = {};
    std::uint32_t length = 0;
};

// The pure part. The target must be origin-form ("/..."); its query
// ("?...") is left out and %XX escapes are decoded once. It is a bad
// request when an escape is broken, or the decoded path holds a NUL or
// another control byte, '\', ':', '%' (an escape inside an escape), one of
// * ? " < > | #, bytes that are not UTF-8, an empty name ("//"), "." or
// "..", or more than PATH_MAX_LENGTH bytes. It is not served when a name
// breaks the name rules (is_served_path).
target_status decode_target(const char* target, std::uint64_t length, web_target& out);

// The name rules on a relative path whose names are separated by
// `separator`: no name is empty, longer than NAME_MAX_LENGTH, begins with
// '.', ends with '.' or ' ', holds ':', or is a Windows device name (CON,
// PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, CLOCK$, with any
// extension, in any letter case); and the last name does not end in .pem,
// .key or .creds (any letter case).
bool is_served_path(const char* path, std::uint64_t length, char separator);

// The Content-Type of a file by its name's extension (letter case ignored):
// html, css, js, json, svg, png, ico, txt and wasm; application/octet-stream
// for any other.
const char* content_type_of(const char* name, std::uint64_t length);

struct Q_WEB_ROOT {
    // The folder's real path with a separator at its end; empty while no
    // folder is served.
    char path[files::PATH_SIZE] = {};
    std::uint32_t length = 0;

    // The folder as given (relative to the working folder or absolute),
    // resolved to its real absolute path. 0 when taken; -1 (the record
    // unchanged) when it is no folder or its path is too long.
    int set(const char* folder);
    bool enabled() const { return length != 0; }

    // The file `target` names: ok with `f` open for reading and its size
    // in bytes; otherwise the answer's status, with nothing left open.
    target_status open(const char* target, std::uint64_t target_length, files::file& f, std::uint64_t& size) const;
};

// What the slot threads use; construction copies the configuration's record
// here before any thread runs.
extern Q_WEB_ROOT g_web;

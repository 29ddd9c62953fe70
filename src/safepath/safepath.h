// Rules for file names that come from the server.
//
// A remote name is a relative path with "/" as its only separator. Before
// such a name becomes a local path it is judged here: whether it may be
// joined under a destination directory at all (Unsafe), whether a component
// names a Windows device (ReservedDeviceName), whether a given operating
// system can store it unchanged (UnrepresentableOn), and under which key two
// names land on the same file of that system (CollisionKeyOn).
//
// Operating systems are named as the runtime reports them ("linux",
// "windows", ...). Only the exact text "windows" selects the Windows rules;
// every other value stands for a system that stores any name except "/" and
// the empty name.
//
// The functions are pure, never fail and may be called from any thread.

#ifndef TOLVENAR_SAFEPATH_SAFEPATH_H_
#define TOLVENAR_SAFEPATH_SAFEPATH_H_

#include <string>
#include <string_view>

namespace tv::safepath {

// True when `path` must be refused: it is empty, holds a backslash or a NUL
// byte, begins with "/", or has a component (split at every "/") that is
// empty, "." or "..". Everything else passes ("..a", "C:", leading spaces,
// bytes that are not UTF-8).
bool Unsafe(std::string_view path);

// The usual lexical normalisation of a "/"-separated path: repeated
// separators collapsed, "." components dropped, ".." folded into the
// component before it (at the root of an absolute path it is dropped; at
// the front of a relative one it stays), no trailing separator; "." when
// nothing is left of a relative path ("a/.." is ".", "a//b/./c/" is
// "a/b/c", "/../x" is "/x", "../a/../b" is "../b").
std::string Clean(std::string_view path);

// True when the component, cut at its first "." and stripped of trailing
// spaces, is in upper case one of CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9.
bool ReservedDeviceName(std::string_view component);

// Why `os` cannot store `path` unchanged, or "" when it can. For "windows"
// the components are examined in order and the first failing one gives the
// reason: a trailing "." or " ", one of the characters :*?"<>|, or a
// reserved device name. Every other system gives "".
std::string UnrepresentableOn(std::string_view os, std::string_view path);

// The key under which `path` collides with other paths on `os`. For
// "windows": every component without its trailing "." and " ", with A-Z
// lower-cased. Every other system: the path itself.
std::string CollisionKeyOn(std::string_view os, std::string_view path);

}  // namespace tv::safepath

#endif  // TOLVENAR_SAFEPATH_SAFEPATH_H_

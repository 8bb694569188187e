// Folders on disk: existence, creation with parents, write access and the settings roots of the platform.
#pragma once

#include "MString.h"

/// Whether path names an existing folder.
bool DirectoryExists(const MString& path);
/// Creates every missing folder along path; true when the folder exists afterwards.
bool ForceDirectories(const MString& path);
/// Whether path is a folder in which the current user may create and replace files.
bool DirectoryWritable(const MString& path);

/// The machine's shared settings root, "/var/lib", without a trailing separator.
MString CommonAppDataRoot();
/// Points the shared settings root elsewhere (tests); an empty path restores "/var/lib". Main thread.
void SetCommonAppDataRoot(const MString& path);
/// The user's settings root: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, with
/// HOME taken from the environment or the password database; empty when neither is known.
MString UserConfigRoot();

// The application's version has one source, the project() call of the top CMakeLists.txt.
// The CMake build hands it to the page build in KVU_VERSION; a build run by npm alone reads
// it from that file. The npm package carries the same number, and a build fails when not.

/** The version of a CMake `project(name VERSION x.y.z ...)` call. */
export function projectVersion(cmakeLists: string): string {
  const found = /^\s*project\s*\([^)]*?\bVERSION\s+(\d+(?:\.\d+)*)/im.exec(cmakeLists);
  if (!found) throw new Error("the top CMakeLists.txt names no project version");
  return found[1];
}

export interface VersionSources {
  fromBuild: string | undefined;
  cmakeLists: () => string;
  // What each npm file says, by file name.
  packageVersions: Record<string, unknown>;
}

/** The version for the page; throws when an npm file carries another. */
export function appVersion({ fromBuild, cmakeLists, packageVersions }: VersionSources): string {
  const version = fromBuild || projectVersion(cmakeLists());
  for (const [file, written] of Object.entries(packageVersions)) {
    if (written !== version) {
      throw new Error(
        `${file} has version ${String(written)}, the application ${version} (top CMakeLists.txt)`,
      );
    }
  }
  return version;
}

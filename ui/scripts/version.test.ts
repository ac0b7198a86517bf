import { describe, expect, it } from "vitest";
import { appVersion, projectVersion } from "./version";

describe("projectVersion", () => {
  it.each([
    ["project(kvu VERSION 1.1.6 LANGUAGES CXX)", "1.1.6"],
    [
      "cmake_minimum_required(VERSION 3.25)\nproject(kvu\n  VERSION 2.0.10\n  LANGUAGES CXX)",
      "2.0.10",
    ],
    ["  PROJECT(kvu LANGUAGES CXX VERSION 3.4)", "3.4"],
  ])("reads %j", (text, version) => expect(projectVersion(text)).toBe(version));

  it.each([
    "cmake_minimum_required(VERSION 3.25)\nproject(kvu LANGUAGES CXX)",
    "# project(kvu VERSION 1.0.0)",
    "",
  ])("refuses a file without a project version: %j", (text) => {
    expect(() => projectVersion(text)).toThrow("names no project version");
  });
});

describe("appVersion", () => {
  const cmakeLists = () => "project(kvu VERSION 1.1.6 LANGUAGES CXX)";

  it("takes the build's version, else the file's", () => {
    const agreeing = { "package.json": "2.0.0" };
    expect(appVersion({ fromBuild: "2.0.0", cmakeLists, packageVersions: agreeing })).toBe("2.0.0");
    const packageVersions = { "package.json": "1.1.6", "package-lock.json": "1.1.6" };
    expect(appVersion({ fromBuild: undefined, cmakeLists, packageVersions })).toBe("1.1.6");
    expect(appVersion({ fromBuild: "", cmakeLists, packageVersions })).toBe("1.1.6");
  });

  it.each([
    [{ "package.json": "1.1.5" }, "package.json has version 1.1.5"],
    [{ "package.json": "1.1.6", "package-lock.json": "1.1.7" }, "package-lock.json has version"],
    [{ "package.json": undefined }, "package.json has version undefined"],
  ])("fails when an npm file differs: %j", (packageVersions, message) => {
    expect(() => appVersion({ fromBuild: undefined, cmakeLists, packageVersions })).toThrow(
      message,
    );
  });
});

// The top CMakeLists.txt's, handed over by the build.
export const VERSION = KVU_VERSION;

export const PORT_POLL_MS = 1000;
export const PROGRESS_POLL_MS = 500;
export const NOTIFY_MS = 6000;

export const SUPPORT_PAGE_URL = "https://www.kelvantor.com/support/request";

export const FIRMWARE_FILTER = { name: "QUOVIX Beltpack Firmware", extensions: ["bxf"] };

export const VERSION = "1.1.6";

export const PORT_POLL_MS = 1000;
export const PROGRESS_POLL_MS = 500;
export const NOTIFY_MS = 6000;

export const SUPPORT_PAGE_URL = "https://www.kelvantor.com/support/request";

export const FIRMWARE_FILTER = { name: "QUOVIX Beltpack Firmware", extensions: ["bxf"] };

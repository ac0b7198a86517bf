/** One detected beltpack: its id as read from it (or its port name) and its port. */
export interface Port {
  id: string;
  name: string;
}

export interface SelectedFile {
  path: string;
}

/** Payload of the core's "upgrade-fail" event. */
export interface UpgradeFailPayload {
  port: string;
}

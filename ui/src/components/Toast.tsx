import type { ComponentChildren } from "preact";

interface Props {
  show: boolean;
  title: string;
  onClose: () => void;
  children: ComponentChildren;
}

/** A notification with a title strip and a close button; fades in and out. */
export function Toast({ show, title, onClose, children }: Props) {
  return (
    <div
      class={`toast fade bg-secondary${show ? " show" : ""}`}
      role="alert"
      aria-live="assertive"
      aria-atomic="true"
      aria-hidden={!show}
    >
      <div class="toast-header">
        <strong class="me-auto">{title}</strong>
        <button type="button" class="btn-close" aria-label="Close" onClick={onClose} />
      </div>
      <div class="toast-body">{children}</div>
    </div>
  );
}

import type { JSX } from "preact";
import type { ComponentChildren } from "preact";

interface Props {
  label: string;
  style?: JSX.CSSProperties;
  onClick: () => void;
  children: ComponentChildren;
}

/** A small round floating action button in the primary colour. */
export function Fab({ label, style, onClick, children }: Props) {
  return (
    <button
      type="button"
      class="fab fab-small fab-primary"
      aria-label={label}
      style={style}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

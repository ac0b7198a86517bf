// Line symbols drawn in the current text colour on a 24-unit square.

interface Props {
  small?: boolean;
}

function Symbol({ small, children }: Props & { children: preact.ComponentChildren }) {
  return (
    <svg
      class={`symbol${small ? " symbol-small" : ""}`}
      viewBox="0 0 24 24"
      aria-hidden="true"
      fill="none"
      stroke="currentColor"
      stroke-width={2}
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      {children}
    </svg>
  );
}

export function QuestionMarkSymbol(props: Props) {
  return (
    <Symbol {...props}>
      <path d="M8.5 8.5a3.5 3.5 0 1 1 5.1 3.1c-1 .55-1.6 1.3-1.6 2.4v.8" />
      <circle cx={12} cy={18.6} r={0.6} fill="currentColor" />
    </Symbol>
  );
}

export function CloseSymbol(props: Props) {
  return (
    <Symbol {...props}>
      <path d="M6.5 6.5l11 11M17.5 6.5l-11 11" />
    </Symbol>
  );
}

export function InfoOutlinedSymbol(props: Props) {
  return (
    <Symbol {...props}>
      <circle cx={12} cy={12} r={9} />
      <path d="M12 11v5.5" />
      <circle cx={12} cy={7.6} r={0.6} fill="currentColor" />
    </Symbol>
  );
}

const STROKE_WIDTH = 8;
const RADIUS = 50 - STROKE_WIDTH / 2;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;
// A full circle from the top, clockwise.
const CIRCLE_PATH = `M 50,50 m 0,-${RADIUS} a ${RADIUS},${RADIUS} 0 1 1 0,${2 * RADIUS} a ${RADIUS},${RADIUS} 0 1 1 0,-${2 * RADIUS}`;

interface Props {
  value: number;
  text: string;
  textSize: string;
}

/** A circular progress ring in a 100 by 100 square; the arc shows value out of 100. */
export function ProgressRing({ value, text, textSize }: Props) {
  const share = Math.min(Math.max(value, 0), 100) / 100;
  const dash = `${CIRCUMFERENCE}px ${CIRCUMFERENCE}px`;
  return (
    <svg class="CircularProgressbar" viewBox="0 0 100 100">
      <path
        class="CircularProgressbar-trail"
        d={CIRCLE_PATH}
        stroke-width={STROKE_WIDTH}
        fill-opacity={0}
        style={{ strokeDasharray: dash, strokeDashoffset: "0px" }}
      />
      <path
        class="CircularProgressbar-path"
        d={CIRCLE_PATH}
        stroke-width={STROKE_WIDTH}
        fill-opacity={0}
        style={{ strokeDasharray: dash, strokeDashoffset: `${(1 - share) * CIRCUMFERENCE}px` }}
      />
      <text class="CircularProgressbar-text" x={50} y={50} style={{ fontSize: textSize }}>
        {text}
      </text>
    </svg>
  );
}

import { h, type ComponentChild } from "preact";
import helpTree from "virtual:help-tree";
import type { TreeNode } from "./markdownTree";

function render(node: TreeNode): ComponentChild {
  if (typeof node === "string") return node;
  const [tag, ...children] = node;
  return h(tag, null, ...children.map(render));
}

/** The help text, as elements. */
export function HelpContent() {
  return <>{helpTree.map(render)}</>;
}

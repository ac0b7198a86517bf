import { marked, type Token, type Tokens } from "marked";

/** An element as [tag, ...children], or a text. Plain data, so it can be built ahead of time. */
export type TreeNode = string | [string, ...TreeNode[]];

function convert(tokens: Token[]): TreeNode[] {
  return tokens.flatMap((token): TreeNode[] => {
    switch (token.type) {
      case "space":
        return [];
      case "heading":
        return [[`h${(token as Tokens.Heading).depth}`, ...convert(token.tokens ?? [])]];
      case "paragraph":
        return [["p", ...convert(token.tokens ?? [])]];
      case "list": {
        const list = token as Tokens.List;
        return [
          [
            list.ordered ? "ol" : "ul",
            ...list.items.map((item) => ["li", ...convert(item.tokens)] as TreeNode),
          ],
        ];
      }
      case "strong":
        return [["strong", ...convert(token.tokens ?? [])]];
      case "em":
        return [["em", ...convert(token.tokens ?? [])]];
      case "text":
      case "escape": {
        const text = token as Tokens.Text;
        return text.tokens ? convert(text.tokens) : [text.text];
      }
      default:
        // Fail the build rather than silently drop part of the text.
        throw new Error(`markdown element "${token.type}" is not supported`);
    }
  });
}

/** Parses markdown into element trees. */
export function markdownTree(markdown: string): TreeNode[] {
  return convert(marked.lexer(markdown));
}

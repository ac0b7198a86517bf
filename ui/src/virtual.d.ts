declare module "virtual:help-tree" {
  type TreeNode = string | [string, ...TreeNode[]];
  const tree: TreeNode[];
  export default tree;
}

// The application's version, defined by the build (vite.config.ts).
declare const KVU_VERSION: string;

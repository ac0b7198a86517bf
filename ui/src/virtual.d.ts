declare module "virtual:help-tree" {
  type TreeNode = string | [string, ...TreeNode[]];
  const tree: TreeNode[];
  export default tree;
}

declare module "@mark/*.png" {
  const url: string;
  export default url;
}
declare module "*.css";

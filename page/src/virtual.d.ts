// The single-density mascot, rasterised at build time and carried inside the script as a data URL.
declare module "virtual:mascot-1x" {
  const url: string;
  export default url;
}

// The font faces of the page, made from the installed font packages at build time.
declare module "virtual:fonts.css";

// Keys of the page's session storage, shared by the screen that writes one and the card that reads it.

// Set by the pairing screen as it sends the code; the card after pairing shows while it is "1".
export const JUST_PAIRED_KEY = "ombrel.justPaired";

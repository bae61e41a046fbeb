// Settings fixed when the front end is built (see vite.config.js).
/* global __TAVRIN_SERVICE_URL__, __TAVRIN_STORE_BUILD__ */

/** Base URL of the transcription and account service. */
export const SERVICE_URL = __TAVRIN_SERVICE_URL__;

/** Store builds leave the in-app update check off. */
export const STORE_BUILD = __TAVRIN_STORE_BUILD__;

// Who the application is, and the few addresses that are settings of the
// build rather than of the user.

export const PRODUCT_NAME = 'KAVRO Player Tolvane';
export const PRODUCT_VERSION = '1.1.2';
export const BUNDLE_ID = 'com.brelham.kavro.player.tolvane';
export const PACKAGE_NAME = 'kavro-player-tolvane';

/** The maker's web site; the link opener admits every page of it over https. */
export const MAKER_HOST = 'kavro.brelham.com';

/** Recipient of the problem report. */
export const SUPPORT_EMAIL = 'support@kavro.brelham.com';

/** Sign-up page of the identification service, shown in the key prompt. */
export const ACOUSTID_SIGNUP_URL = 'https://acoustid.org/new-application';

/** The measurer's donation page; the back end opens only this exact address. */
export const DONATION_URL = 'https://ko-fi.com/kavro_tolvane_measures';

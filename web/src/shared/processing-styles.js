// The processing styles the pages offer.

/** The processing styles in picker order; each has `style_<style>` and `style_hint_<style>` texts. */
export const PROCESSING_STYLES = Object.freeze(['clean', 'casual', 'business', 'email', 'notes', 'task', 'brief', 'post', 'poet']);

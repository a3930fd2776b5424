export { applyTheme, themeByName, themes, type Theme, type ThemeName } from './themes';
